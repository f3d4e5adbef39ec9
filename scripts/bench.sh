#!/usr/bin/env bash
# Sets up (scripts/setup.sh), installs the benchmark dependencies into .venv,
# builds the C++ codec-floor helper and runs the comparative benchmark: ours
# beside Pillow, OpenCV and ART on the same inputs. Writes
# bench/results/compare.md and compare.png and refreshes the README's table.
# Arguments go to bench/compare.py (--quick, --sizes, --repeats; a --quick run
# writes to build/bench-quick instead and leaves the README alone).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
.venv/bin/python -m pip install -q --disable-pip-version-check -r bench/requirements.txt

export PATH="$PWD/.venv/bin:$PATH"
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSARY_BUILD_BENCH=ON >/dev/null
cmake --build build/bench --target codec_floor
helper=$(find build/bench -type f -name codec_floor -perm -u+x | head -n 1)

python bench/compare.py --codec-floor "$helper" --update-readme "$@"
