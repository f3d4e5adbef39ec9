#!/usr/bin/env bash
# Sets up (scripts/setup.sh), installs the benchmark dependencies into .venv,
# builds the C++ codec-floor helper and runs the comparative benchmark
# (bench/compare): ours beside Pillow, OpenCV and ART on the same inputs.
# Writes bench/results/compare.md and compare.png and refreshes the README's
# table. Arguments go to bench/compare (--quick, --sizes, --repeats; a --quick
# run writes to build/bench-quick instead and leaves the README alone).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
.venv/bin/python -m pip install -q --disable-pip-version-check -r bench/requirements.txt

export PATH="$PWD/.venv/bin:$PATH"
cmake --preset bench >/dev/null
cmake --build --preset bench --target codec_floor
helper=build/bench/bench/codec_floor

python -m bench.compare --codec-floor "$helper" --update-readme "$@"
