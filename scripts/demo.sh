#!/usr/bin/env bash
# Sets up what the demo runs (scripts/setup.sh --runtime: the module, its
# build and NumPy and Pillow, no test tools) and sanitizes a sample image end
# to end.
# Pass a JPEG or PNG path to sanitize your own picture instead; relative paths
# (the image, --out PATH) are taken from the folder you call this from.
set -euo pipefail

# The script moves to the repository before running; the caller's relative
# paths are made absolute first so they still name the caller's files.
# Every argument that is not an option is a path (the image, or --out's value).
args=()
for arg in "$@"; do
  case "$arg" in
    --out=*) value=${arg#--out=}; [[ "$value" == /* ]] || value="$PWD/$value"; args+=("--out=$value") ;;
    -*|/*) args+=("$arg") ;;
    *) args+=("$PWD/$arg") ;;
  esac
done

cd "$(dirname "$0")/.."
bash scripts/setup.sh --runtime
exec .venv/bin/python examples/sanitize_image.py "${args[@]}"
