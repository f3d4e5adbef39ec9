#!/usr/bin/env bash
# Builds the C++ unit tests with AddressSanitizer, LeakSanitizer and
# UndefinedBehaviorSanitizer (TESSARY_SANITIZE=ON) in build/asan and runs them
# through CTest. Any sanitizer report aborts its test and fails the run; the
# fuzz regression corpus (tests/cpp/fuzz_regression_test.cc) is replayed here
# under the sanitizers too.
#
#   scripts/sanitize.sh [extra ctest arguments, e.g. -R FuzzRegression]
set -euo pipefail
cd "$(dirname "$0")/.."

[ -d .venv/bin ] && export PATH="$PWD/.venv/bin:$PATH"
BUILD=build/asan
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSARY_SANITIZE=ON \
  -DTESSARY_BUILD_TESTS=ON -DTESSARY_BUILD_PYTHON=OFF >/dev/null
cmake --build "$BUILD"

# halt_on_error/abort_on_error turn a report into a failed test instead of a
# line in a log nobody reads. Allocation failures return null or throw, as
# they do without the sanitizer, and fresh heap memory is filled with a fixed
# byte, so that state a decoder forgets to initialise is garbage every time.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1:malloc_fill_byte=190:max_malloc_fill_size=1048576:detect_stack_use_after_return=1:strict_init_order=1:check_initialization_order=1
export LSAN_OPTIONS=report_objects=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir "$BUILD" --output-on-failure "$@"

# AddressSanitizer cannot see a read of heap memory that was allocated but
# never written (a decoder plane no scan filled, a table no segment defined):
# memcheck can. It replays the fuzz regression corpus on a build without
# sanitizers.
if command -v valgrind >/dev/null; then
  cmake -S . -B build/memcheck -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTESSARY_BUILD_TESTS=ON -DTESSARY_BUILD_PYTHON=OFF >/dev/null
  cmake --build build/memcheck --target fuzz_regression_test
  valgrind --quiet --error-exitcode=1 --track-origins=yes \
    build/memcheck/tests/cpp/fuzz_regression_test --gtest_brief=1
else
  echo "sanitize: valgrind not installed; memcheck pass skipped" >&2
fi
