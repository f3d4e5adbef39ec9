#!/usr/bin/env bash
# Builds the C++ unit tests with AddressSanitizer, LeakSanitizer and
# UndefinedBehaviorSanitizer (the asan preset) in build/asan and runs them
# through CTest. Any sanitizer report aborts its test and fails the run; the
# fuzz regression corpus (tests/cpp/core/fuzz_regression_test.cc) is replayed
# here under the sanitizers too, then under valgrind (the memcheck preset).
#
#   scripts/sanitize.sh [extra ctest arguments, e.g. -R FuzzRegression]
set -euo pipefail
cd "$(dirname "$0")/.."

[ -d .venv/bin ] && export PATH="$PWD/.venv/bin:$PATH"
# The asan presets (CMakePresets.json) carry the sanitizer options:
# halt_on_error/abort_on_error turn a report into a failed test instead of a
# line in a log nobody reads; allocation failures return null or throw, as
# they do without the sanitizer; fresh heap memory is filled with a fixed
# byte, so that state a decoder forgets to initialise is garbage every time.
cmake --preset asan >/dev/null
cmake --build --preset asan
ctest --preset asan "$@"

# AddressSanitizer cannot see a read of heap memory that was allocated but
# never written (a decoder plane no scan filled, a table no segment defined):
# memcheck can. It replays the fuzz regression corpus on a build without
# sanitizers, through the same valgrind pass scripts/test.sh uses.
if command -v valgrind >/dev/null; then
  cmake --preset memcheck >/dev/null
  cmake --build --preset memcheck --target fuzz_regression_test
  bash tests/cpp/run_valgrind.sh build/memcheck/tests/cpp/fuzz_regression_test
else
  echo "sanitize: valgrind not installed; memcheck pass skipped" >&2
fi
