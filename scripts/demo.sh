#!/usr/bin/env bash
# Sets up (scripts/setup.sh) and sanitizes a sample image end to end.
# Pass a JPEG or PNG path to sanitize your own picture instead.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
.venv/bin/python examples/sanitize_image.py "$@"
