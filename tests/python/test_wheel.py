"""One wheel serves every CPython from 3.12 on: `pip wheel .` yields a single
cp312-abi3 wheel carrying the module and its type stubs, and that very file
installs and runs on a newer interpreter than the one that built it.

Slow: the wheel is compiled from scratch once (about a minute) and shared by
the tests here. It runs with the rest of the suite; `-m "not slow"` skips it.
"""

import glob
import importlib.util
import json
import re
import shutil
import subprocess
import sys
import zipfile
from pathlib import Path

import numpy as np
import pytest

import sample_images as si

ROOT = Path(__file__).resolve().parents[2]

pytestmark = [
    pytest.mark.slow,
    pytest.mark.skipif(
        not all(importlib.util.find_spec(m) for m in ("scikit_build_core", "nanobind")),
        reason="building the wheel without isolation needs scikit-build-core and nanobind"),
]


@pytest.fixture(scope="module")
def wheel_dir(tmp_path_factory):
    base = tmp_path_factory.mktemp("wheel")
    out = base / "dist"
    result = subprocess.run(
        [sys.executable, "-m", "pip", "wheel", str(ROOT), "--no-build-isolation", "--no-deps",
         "--disable-pip-version-check", "-w", str(out),
         f"--config-settings=build-dir={base / 'build'}"],
        capture_output=True, text=True, timeout=1800)
    assert result.returncode == 0, result.stdout[-4000:] + result.stderr[-4000:]
    return out


@pytest.fixture(scope="module")
def wheel(wheel_dir):
    wheels = sorted(wheel_dir.glob("*.whl"))
    assert len(wheels) == 1, [w.name for w in wheels]
    return wheels[0]


def test_pip_wheel_gives_a_single_cp312_abi3_wheel(wheel_dir, wheel):
    assert [p.name for p in wheel_dir.iterdir()] == [wheel.name]
    name = re.fullmatch(r"tessary-([^-]+)-(cp312)-(abi3)-([^-]+)\.whl", wheel.name)
    assert name, wheel.name
    with zipfile.ZipFile(wheel) as archive:
        files = set(archive.namelist())
        info = archive.read(f"tessary-{name.group(1)}.dist-info/WHEEL").decode()
    assert f"Tag: cp312-abi3-{name.group(4)}" in info.splitlines()
    assert "Root-Is-Purelib: false" in info.splitlines()
    # One extension module, named for the stable ABI rather than one version
    # (tessary_ext.cpython-312-....so would load on 3.12 only).
    modules = [f for f in files if f.endswith((".so", ".pyd"))]
    assert modules == ["tessary_ext.abi3.so"]
    assert {"tessary_ext.pyi", "tessary_ext-stubs/__init__.pyi",
            "tessary_ext-stubs/py.typed"} <= files


def _version(python):
    probe = ("import sys, sysconfig; print(sys.version_info[0], sys.version_info[1], "
             "int(bool(sysconfig.get_config_var('Py_GIL_DISABLED'))))")
    try:
        out = subprocess.run([python, "-c", probe], capture_output=True, text=True, timeout=60)
    except OSError:
        return None
    if out.returncode != 0:
        return None
    major, minor, free_threaded = map(int, out.stdout.split())
    # The stable ABI is not available to free-threaded builds.
    return None if free_threaded else (major, minor)


def newest_other_python():
    """The newest CPython >= 3.13 other than the one running the tests, looked
    for where scripts/setup.sh looks: pyenv versions, then PATH and /usr/bin."""
    candidates = glob.glob(str(Path.home() / ".pyenv/versions/3.1[3-9]*/bin/python3"))
    for minor in range(13, 20):
        candidates += [shutil.which(f"python3.{minor}"), f"/usr/bin/python3.{minor}",
                       f"/usr/local/bin/python3.{minor}"]
    found = {}
    for exe in filter(None, candidates):
        if not Path(exe).is_file():
            continue
        version = _version(exe)
        if version and version >= (3, 13) and version != sys.version_info[:2]:
            found.setdefault(version, exe)
    return (max(found), found[max(found)]) if found else (None, None)


RUN_IN_OTHER_PYTHON = r"""
import json, sys
import numpy as np
import tessary_ext

data = open(sys.argv[1], "rb").read()
out = tessary_ext.sanitize_bytes(data)
try:
    tessary_ext.sanitize_bytes(b"not an image at all, just text")
    refused = None
except RuntimeError as err:
    refused = str(err)
np.save(sys.argv[2], out)
print(json.dumps({"version": list(sys.version_info[:2]), "module": tessary_ext.__file__,
                  "refused": refused}))
"""


def test_the_wheel_runs_on_a_newer_python(wheel, tmp_path):
    version, python = newest_other_python()
    if python is None:
        pytest.skip("no CPython >= 3.13 besides the running one on this machine")
    venv = tmp_path / "venv"
    subprocess.run([python, "-m", "venv", str(venv)], check=True, timeout=300)
    venv_python = venv / "bin" / "python"
    install = subprocess.run(
        [str(venv_python), "-m", "pip", "install", "--disable-pip-version-check", "-q",
         str(wheel), "numpy"], capture_output=True, text=True, timeout=1200)
    assert install.returncode == 0, install.stdout[-4000:] + install.stderr[-4000:]

    pixels = si.natural_image(96, 128, seed=5)
    (tmp_path / "in.png").write_bytes(si.png(pixels))
    script = tmp_path / "run.py"
    script.write_text(RUN_IN_OTHER_PYTHON)
    run = subprocess.run(
        [str(venv_python), str(script), str(tmp_path / "in.png"), str(tmp_path / "out.npy")],
        capture_output=True, text=True, timeout=300, cwd=tmp_path)
    assert run.returncode == 0, run.stdout + run.stderr
    report = json.loads(run.stdout)

    assert tuple(report["version"]) == version
    assert Path(report["module"]).name == "tessary_ext.abi3.so"
    assert Path(report["module"]).resolve().is_relative_to(venv.resolve())
    assert report["refused"]  # a C++ failure still arrives as RuntimeError with its text
    out = np.load(tmp_path / "out.npy")
    assert out.dtype == np.uint8 and out.shape == pixels.shape
    # The same picture, not noise: the pipeline moves samples by a few levels.
    assert np.mean(np.abs(out.astype(np.int16) - pixels)) < 12
