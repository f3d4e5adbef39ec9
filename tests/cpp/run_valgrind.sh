#!/usr/bin/env bash
# Runs C++ test executables under valgrind memcheck: the one valgrind pass of
# the project (scripts/test.sh and scripts/sanitize.sh both call it). Any read
# of an uninitialised value, any invalid access and any definite leak makes
# the run fail, as does a failing test.
#
#   tests/cpp/run_valgrind.sh BUILD_DIR        the codec's tests, the
#                                              pipeline run and the base64
#                                              decoder, built in BUILD_DIR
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
  # Every test executable lands in tests/cpp of its build tree.
  for name in decode_image_test libpng_test libjpeg_turbo_test jpeg_roundtrip_test pipeline_test base64_test; do
    exe="$1/tests/cpp/$name"
    [ -x "$exe" ] || { echo "$exe not found (build it first)" >&2; exit 2; }
    executables+=("$exe")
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
