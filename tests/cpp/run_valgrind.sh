#!/usr/bin/env bash
# Runs the codec test executables under valgrind memcheck. Any read of an
# uninitialised value, any invalid access and any definite leak makes the run
# fail, as does a failing test.
#
#   tests/cpp/run_valgrind.sh BUILD_DIR        finds decode_image_test and
#                                              jpeg_roundtrip_test under it
#   tests/cpp/run_valgrind.sh EXECUTABLE...    runs exactly these
set -euo pipefail

usage() {
  echo "usage: $0 BUILD_DIR | EXECUTABLE..." >&2
  exit 2
}

[ $# -ge 1 ] || usage
command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 2; }

executables=()
if [ $# -eq 1 ] && [ -d "$1" ]; then
  for name in decode_image_test jpeg_roundtrip_test; do
    found=$(find "$1" -type f -name "$name" -perm -u+x -print -quit)
    [ -n "$found" ] || { echo "$name not found under $1 (build it first)" >&2; exit 2; }
    executables+=("$found")
  done
else
  for exe in "$@"; do
    [ -x "$exe" ] || { echo "not an executable: $exe" >&2; exit 2; }
    executables+=("$exe")
  done
fi

status=0
for exe in "${executables[@]}"; do
  echo "== memcheck: $exe"
  if ! valgrind --error-exitcode=1 --track-origins=yes --errors-for-leak-kinds=definite \
      --leak-check=full "$exe"; then
    echo "== FAILED: $exe" >&2
    status=1
  fi
done
exit "$status"
