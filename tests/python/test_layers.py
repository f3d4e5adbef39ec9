"""The C++ sources include downwards only: each folder of src/ may include
its own headers and those of the layers beneath it, and no chain of includes
runs in a circle."""

import re
from pathlib import Path

SRC = Path(__file__).resolve().parents[2] / "src"

# What each layer may include, itself included.
MAY_INCLUDE = {
    "core": {"core"},
    "text": {"text"},
    "formats": {"core", "formats"},
    "kernels": {"core", "kernels"},
    "gate": {"core", "formats", "gate"},
    "stages": {"core", "formats", "kernels", "stages"},
    "pipeline": {"core", "formats", "gate", "kernels", "stages", "pipeline"},
    "bindings": {"core", "formats", "gate", "kernels", "stages", "pipeline", "text",
                 "bindings"},
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def sources():
    return sorted(p for p in SRC.rglob("*") if p.suffix in (".h", ".cc"))


def project_includes(path):
    # A kernel includes itself once more through Highway's foreach_target.
    own = path.relative_to(SRC).as_posix()
    return [inc for inc in INCLUDE.findall(path.read_text())
            if (SRC / inc).exists() and inc != own]


def test_every_folder_of_src_is_a_known_layer():
    assert {p.relative_to(SRC).parts[0] for p in sources()} == set(MAY_INCLUDE)


def test_includes_run_only_downwards():
    upward = []
    for path in sources():
        layer = path.relative_to(SRC).parts[0]
        for inc in project_includes(path):
            if inc.split("/")[0] not in MAY_INCLUDE[layer]:
                upward.append(f"{path.relative_to(SRC)} includes {inc}")
    assert upward == []


def test_a_formats_folder_is_included_from_formats_only():
    # The rest of the library reaches a format through the registry
    # (formats/format.h), so that a new format is its folder and one line
    # there: nothing outside formats/ may name a file of a format's folder.
    reaching_in = []
    for path in sources():
        if path.relative_to(SRC).parts[0] == "formats":
            continue
        for inc in project_includes(path):
            parts = inc.split("/")
            if parts[0] == "formats" and len(parts) > 2:
                reaching_in.append(f"{path.relative_to(SRC)} includes {inc}")
    assert reaching_in == []


def test_no_include_cycle():
    graph = {p.relative_to(SRC).as_posix(): project_includes(p) for p in sources()}
    done, on_path = set(), []

    def visit(node):
        if node in on_path:
            raise AssertionError(" -> ".join(on_path[on_path.index(node):] + [node]))
        if node in done:
            return
        on_path.append(node)
        for nxt in graph.get(node, []):
            visit(nxt)
        on_path.pop()
        done.add(node)

    for node in graph:
        visit(node)
