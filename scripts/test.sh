#!/usr/bin/env bash
# Sets up (scripts/setup.sh) and runs every test: the C++ unit tests through
# CTest, the decoder tests again under valgrind, then the Python tests.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

export PATH="$PWD/.venv/bin:$PATH"
cmake -S . -B build/cpp -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DTESSARY_BUILD_TESTS=ON -DTESSARY_BUILD_PYTHON=OFF >/dev/null
cmake --build build/cpp
ctest --test-dir build/cpp --output-on-failure
# The decoder's tests once more under valgrind: no uninitialised byte may reach
# a decoded image, and nothing may leak.
bash tests/cpp/run_valgrind.sh build/cpp/tests/cpp/decode_image_test \
  build/cpp/tests/cpp/jpeg_roundtrip_test > build/valgrind.log 2>&1 \
  || { tail -n 60 build/valgrind.log; exit 1; }
echo "valgrind memcheck: no errors, no leaks (log: build/valgrind.log)"

python -m pytest tests/python --junitxml=build/pytest.xml

# One closing line that says what passed (every step above stops the script
# on a failure, so reaching here means all of it did).
cpp_tests=$(ctest --test-dir build/cpp -N | sed -n 's/^Total Tests: //p')
py_tests=$(python - <<'PY'
import xml.etree.ElementTree as ET
suite = ET.parse("build/pytest.xml").getroot()
suite = suite if suite.tag == "testsuite" else suite.find("testsuite")
total, skipped = int(suite.get("tests")), int(suite.get("skipped"))
print(f"{total - skipped} Python tests" + (f" ({skipped} skipped)" if skipped else ""))
PY
)
echo "all tests passed: ${cpp_tests} C++ tests, the valgrind memcheck of the decoder tests, ${py_tests}"
