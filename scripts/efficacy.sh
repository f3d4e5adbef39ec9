#!/usr/bin/env bash
# Sets up (scripts/setup.sh), installs the benchmark dependencies into .venv
# and measures what sanitization removes and what it costs the picture:
# writes bench/results/efficacy.md and bench/results/efficacy.png.
# Arguments go to bench/efficacy.py (--out DIR, --seed N, --repeats N).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
.venv/bin/python -m pip install -q --disable-pip-version-check -r bench/requirements.txt
.venv/bin/python bench/efficacy.py "$@"
