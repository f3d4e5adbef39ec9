#!/usr/bin/env bash
# Sets up (scripts/setup.sh) and runs every test: the C++ unit tests through
# CTest, then the Python tests with pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

export PATH="$PWD/.venv/bin:$PATH"
cmake -S . -B build/cpp -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DTESSARY_BUILD_TESTS=ON -DTESSARY_BUILD_PYTHON=OFF >/dev/null
cmake --build build/cpp
ctest --test-dir build/cpp --output-on-failure

python -m pytest tests/python
