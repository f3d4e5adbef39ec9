#!/usr/bin/env bash
# Sets up (scripts/setup.sh) and runs every test: the C++ unit tests through
# CTest, the codec and pipeline tests again under valgrind, then the Python tests.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

export PATH="$PWD/.venv/bin:$PATH"
cmake --preset tests >/dev/null
cmake --build --preset tests
ctest --preset tests
# The codec's tests and the pipeline run once more under valgrind: no
# uninitialised byte may reach a decoded image, and nothing may leak.
bash tests/cpp/run_valgrind.sh build/cpp > build/valgrind.log 2>&1 \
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
echo "all tests passed: ${cpp_tests} C++ tests, the valgrind memcheck of the codec and pipeline tests, ${py_tests}"
