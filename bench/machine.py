"""The machine and the software a benchmark report describes."""

from __future__ import annotations

import importlib.metadata
import platform
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def cpu_model() -> str:
    try:
        with open("/proc/cpuinfo") as cpuinfo:
            for line in cpuinfo:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def has_avx2() -> bool:
    # The module does not say which target its dispatch chose; it chooses
    # AVX2 whenever the processor has it, so the flags answer the question.
    try:
        with open("/proc/cpuinfo") as cpuinfo:
            flags = next((line for line in cpuinfo if line.startswith("flags")), "").split()
    except OSError:
        flags = []
    return "avx2" in flags


def version(distribution: str) -> str:
    try:
        return importlib.metadata.version(distribution)
    except importlib.metadata.PackageNotFoundError:
        return "not installed"


def tessary_version() -> str:
    installed = version("tessary")
    if installed != "not installed":
        return installed
    import tomllib  # a module built elsewhere and put on the path: say which source

    with open(ROOT / "pyproject.toml", "rb") as pyproject:
        return (
            tomllib.load(pyproject)["project"]["version"] + " (this tree, module from PYTHONPATH)"
        )
