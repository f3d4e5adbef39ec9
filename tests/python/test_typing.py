"""The type stub installed with tessary_ext: present where type checkers look,
faithful to the signatures the module really binds, and used by mypy --strict.

The stub is generated at build time; the comparison below reads the bound
signatures from nanobind's __nb_signature__ and parses the stub with ast, so
a stub that falls behind the bindings (a parameter, default, type or
docstring changed on one side only) fails here."""

import ast
import importlib.util
import re
import subprocess
import sys
from pathlib import Path

import pytest

import tessary_ext

ROOT = Path(__file__).resolve().parents[2]
SITE = Path(tessary_ext.__file__).resolve().parent
STUB_BESIDE_MODULE = SITE / "tessary_ext.pyi"
STUB_PACKAGE = SITE / "tessary_ext-stubs"


# --------------------------------------------------------------------------
# Both sides reduced to comparable records: name -> list of overloads, each
# (params, return, doc) with params as (name, type, default) tuples. Array
# types become ("ndarray", {"dtype": ..., "shape": ..., ...}).

_NO_DEFAULT = object()


def _split_top_level(text):
    """Split at commas outside brackets and quotes."""
    parts, depth, quote, start = [], 0, None, 0
    for i, ch in enumerate(text):
        if quote:
            quote = None if ch == quote else quote
        elif ch in "'\"":
            quote = ch
        elif ch in "([{":
            depth += 1
        elif ch in ")]}":
            depth -= 1
        elif ch == "," and depth == 0:
            parts.append(text[start:i].strip())
            start = i + 1
    tail = text[start:].strip()
    return parts + [tail] if tail else parts


def _nb_type(text):
    match = re.fullmatch(r"(?:numpy\.)?ndarray\[(.*)\]", text.strip())
    if not match:
        return text.strip()
    fields = dict(item.split("=", 1) for item in _split_top_level(match.group(1)))
    fields = {key.strip(): value.strip() for key, value in fields.items()}
    if "shape" in fields:
        fields["shape"] = fields["shape"].replace("*", "None")
    return ("ndarray", fields)


def bound_signatures(module):
    """What nanobind bound: every public function's overloads."""
    functions = {}
    for name in dir(module):
        obj = getattr(module, name)
        if name.startswith("_") or not hasattr(obj, "__nb_signature__"):
            continue
        overloads = []
        for text, doc, defaults in obj.__nb_signature__:
            match = re.fullmatch(r"def (\w+)\((.*)\) -> (.*)", text, re.S)
            assert match and match.group(1) == name, text
            params = []
            for param in _split_top_level(match.group(2)):
                head, _, default = param.partition(" = ")
                pname, _, ptype = head.partition(": ")
                if default:
                    slot = re.fullmatch(r"\\(\d+)", default)
                    default = defaults[int(slot.group(1))] if slot else ast.literal_eval(default)
                else:
                    default = _NO_DEFAULT
                params.append((pname, _nb_type(ptype), default))
            overloads.append((params, _nb_type(match.group(3)), doc))
        functions[name] = overloads
    return functions


def _stub_type(node):
    if (isinstance(node, ast.Subscript) and isinstance(node.value, ast.Name)
            and node.value.id == "Annotated"):
        array, meta = node.slice.elts
        assert ast.unparse(array.value) == "NDArray", ast.unparse(node)
        assert isinstance(meta, ast.Call) and ast.unparse(meta.func) == "dict", ast.unparse(node)
        fields = {kw.arg: ast.unparse(kw.value) for kw in meta.keywords}
        fields["dtype"] = ast.unparse(array.slice).removeprefix("numpy.")
        return ("ndarray", fields)
    return ast.unparse(node)


def stub_signatures(text):
    """What the stub declares: every top-level function's overloads."""
    functions = {}
    for node in ast.parse(text).body:
        if not isinstance(node, ast.FunctionDef):
            continue
        args = node.args
        assert not (args.vararg or args.kwarg or args.kwonlyargs or args.posonlyargs), node.name
        defaults = [_NO_DEFAULT] * (len(args.args) - len(args.defaults)) + [
            ast.literal_eval(d) for d in args.defaults]
        params = [(a.arg, _stub_type(a.annotation), d) for a, d in zip(args.args, defaults)]
        doc = ast.get_docstring(node)
        functions.setdefault(node.name, []).append((params, _stub_type(node.returns), doc))
    return functions


def signature_mismatches(bound, declared):
    problems = []
    for name in sorted(set(bound) | set(declared)):
        if name not in declared:
            problems.append(f"{name}: bound but missing from the stub")
        elif name not in bound:
            problems.append(f"{name}: in the stub but not bound")
        elif bound[name] != declared[name]:
            problems.append(f"{name}: bound {bound[name]!r} but the stub says {declared[name]!r}")
    return problems


# --------------------------------------------------------------------------


@pytest.fixture(scope="module")
def stub_text():
    if not STUB_BESIDE_MODULE.is_file():
        pytest.fail(f"no {STUB_BESIDE_MODULE.name} beside {tessary_ext.__file__}: the module "
                    "was built without its stub (rebuild it: scripts/setup.sh)")
    return STUB_BESIDE_MODULE.read_text()


def test_stub_is_installed_where_type_checkers_look(stub_text):
    # Beside the module for editors and pyright; as a stub-only package for
    # mypy, which skips a bare top-level .pyi in site-packages. The marker
    # declares that package's stubs complete.
    package_stub = STUB_PACKAGE / "__init__.pyi"
    assert package_stub.is_file()
    assert package_stub.read_text() == stub_text
    marker = STUB_PACKAGE / "py.typed"
    assert marker.is_file()
    assert "partial" not in marker.read_text()


def test_stub_matches_the_bound_signatures(stub_text):
    bound = bound_signatures(tessary_ext)
    assert {"sanitize_bytes", "sanitize_array"} <= set(bound)
    assert signature_mismatches(bound, stub_signatures(stub_text)) == []


# A stale stub must not pass the comparison: each edit makes the installed
# stub disagree with the bindings in one way.
STALE_STUB_EDITS = {
    "default changed": ("bit_depth: int = 5", "bit_depth: int = 4"),
    "parameter renamed": ("jpeg_quality_hi: int", "jpeg_quality_high: int"),
    "parameter dropped": (", median_radius: int = 1", ""),
    "parameter type changed": ("data: bytes", "data: bytearray"),
    "array dtype changed": ("NDArray[numpy.uint8], dict(shape=(None, None, None), order='C'",
                            "NDArray[numpy.float32], dict(shape=(None, None, None), order='C'"),
    "array rank changed": ("-> Annotated[NDArray[numpy.uint8], dict(shape=(None, None, None))]",
                           "-> Annotated[NDArray[numpy.uint8], dict(shape=(None, None))]"),
    "docstring changed": ("Returns new array.", "Returns the same array."),
    "function missing": ("def sanitize_array(", "def sanitize_array_v2("),
}


@pytest.mark.parametrize("old, new", STALE_STUB_EDITS.values(), ids=STALE_STUB_EDITS.keys())
def test_comparison_catches_a_stale_stub(stub_text, old, new):
    assert old in stub_text, f"the stub no longer contains {old!r}; update this case"
    stale = stub_signatures(stub_text.replace(old, new, 1))
    assert signature_mismatches(bound_signatures(tessary_ext), stale)


# --------------------------------------------------------------------------
# mypy --strict, with the stub as installed.

needs_mypy = pytest.mark.skipif(importlib.util.find_spec("mypy") is None,
                                reason="mypy is not installed (pip install mypy)")


def run_mypy(paths, cache_dir):
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-color-output", "--show-error-codes",
         "--cache-dir", str(cache_dir), *map(str, paths)],
        cwd=ROOT, capture_output=True, text=True, timeout=600)


@needs_mypy
def test_typed_example_passes_mypy_strict(tmp_path):
    result = run_mypy([ROOT / "examples" / "typed_usage.py"], tmp_path / "cache")
    assert result.returncode == 0, result.stdout + result.stderr


# Misuses that only a checker reading the stub can see. Each must be reported
# with its error code; an unresolved import (import-not-found) would mean the
# stub was not found at all.
MISUSES = {
    "str for bytes": ("tessary_ext.sanitize_bytes('photo.png')", "arg-type"),
    "misspelt keyword": ("tessary_ext.sanitize_bytes(b'', bitdepth=4)", "call-arg"),
    "float setting": ("tessary_ext.sanitize_bytes(b'', bit_depth=4.5)", "arg-type"),
    "bytes for an array": ("tessary_ext.sanitize_array(b'')", "arg-type"),
    "result as text": ("text: str = tessary_ext.sanitize_bytes(b'')", "assignment"),
    "unknown function": ("tessary_ext.sanitize(b'')", "attr-defined"),
}


@pytest.fixture(scope="module")
def mypy_on_misuses(tmp_path_factory):
    folder = tmp_path_factory.mktemp("misuse")
    paths = []
    for index, (line, _) in enumerate(MISUSES.values()):
        path = folder / f"misuse_{index}.py"
        path.write_text(f"import tessary_ext\n\n{line}\n")
        paths.append(path)
    result = run_mypy(paths, folder / "cache")
    return result.stdout + result.stderr, paths


@needs_mypy
@pytest.mark.parametrize("index, code", [(i, code) for i, (_, code) in enumerate(MISUSES.values())],
                         ids=MISUSES.keys())
def test_mypy_strict_rejects_misuse(mypy_on_misuses, index, code):
    output, paths = mypy_on_misuses
    assert "import-not-found" not in output and "import-untyped" not in output, output
    lines = [line for line in output.splitlines() if f"{paths[index].name}:" in line]
    assert any(f"[{code}]" in line for line in lines), output
