"""Built with 3.12 or later, the module uses the stable ABI; the same file must
load and work under a newer Python than the one it was built with. Built with
3.10 or 3.11 it is an ordinary module for that version alone."""

import importlib.machinery
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import sample_images as si
import tessary_ext

REPO_ROOT = Path(__file__).resolve().parents[2]
OTHER_PYTHON = REPO_ROOT / ".venv-abi" / "bin" / "python"
STABLE_ABI = sys.version_info >= (3, 12)

CHILD = """
import sys
import tessary_ext

assert sys.version_info >= (3, 13), sys.version
with open(sys.argv[1], "rb") as f:
    out = tessary_ext.sanitize_bytes(f.read())
print(tessary_ext.__file__)
print(out.shape, out.dtype, out.flags.c_contiguous, out.flags.writeable)
try:
    tessary_ext.sanitize_bytes(b"")
except RuntimeError as error:
    print(error)
"""


def test_built_file_is_named_for_the_abi_it_uses():
    name = Path(tessary_ext.__file__).name
    if STABLE_ABI:
        assert name == "tessary_ext.abi3.so"
    else:
        # e.g. tessary_ext.cpython-311-x86_64-linux-gnu.so: this version only.
        assert name == "tessary_ext" + importlib.machinery.EXTENSION_SUFFIXES[0]


@pytest.mark.skipif(not OTHER_PYTHON.exists(),
                    reason=f"no second Python at {OTHER_PYTHON} (made by scripts/setup.sh)")
@pytest.mark.skipif(not STABLE_ABI,
                    reason=f"built with Python {sys.version_info[0]}.{sys.version_info[1]}, the module "
                           "serves that version alone (the stable ABI needs 3.12 or newer)")
def test_same_binary_works_under_another_python(tmp_path):
    built = Path(tessary_ext.__file__)
    module_dir = tmp_path / "modules"
    module_dir.mkdir()
    shutil.copy2(built, module_dir / built.name)
    image = tmp_path / "picture.png"
    image.write_bytes(si.png(si.natural_image(30, 41, seed=30)))

    env = {key: value for key, value in os.environ.items()
           if not key.startswith("PYTHON") and key != "VIRTUAL_ENV"}
    env["PYTHONPATH"] = str(module_dir)
    result = subprocess.run([str(OTHER_PYTHON), "-c", CHILD, str(image)], env=env,
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    loaded_from, array, message = result.stdout.splitlines()
    # The copy was the one imported, not one installed in the other Python.
    assert Path(loaded_from).parent == module_dir
    assert array == "(30, 41, 3) uint8 True True"
    assert message == "data too small to be a valid image"
