"""The module is built once against the stable ABI; the same file must load
and work under a newer Python than the one it was built with."""

import os
import shutil
import subprocess
from pathlib import Path

import pytest

import sample_images as si
import tessary_ext

REPO_ROOT = Path(__file__).resolve().parents[2]
OTHER_PYTHON = REPO_ROOT / ".venv-abi" / "bin" / "python"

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


def test_built_file_is_a_stable_abi_module():
    assert Path(tessary_ext.__file__).name.endswith(".abi3.so")


@pytest.mark.skipif(not OTHER_PYTHON.exists(),
                    reason=f"no second Python at {OTHER_PYTHON} (made by scripts/setup.sh)")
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
