#!/usr/bin/env bash
# Fuzzes tessary with libFuzzer under AddressSanitizer and
# UndefinedBehaviorSanitizer:
#
#   scripts/fuzz.sh [SECONDS] [pipeline|gate|exif|base64|all]
#
# Runs a campaign of SECONDS (default 600) on each chosen target: "pipeline"
# is Pipeline::run on arbitrary bytes at a fixed JPEG quality, "gate" is the
# header gate alone, "exif" the EXIF orientation reader, "base64" the
# request's strict base64 decoder. Installs clang and
# its runtime if missing, builds the targets in build/fuzz, writes the seed
# corpus (fuzz/make_corpus.py), replays fuzz/regression first, then fuzzes. The corpus grows in build/fuzz/corpus/
# from one run to the next; inputs that crash, leak, time out or run out of
# memory land in build/fuzz/findings/. Each finding, once fixed at its cause,
# belongs in fuzz/regression/. Exits non-zero when a regression input still
# fails or the campaign found anything.
set -euo pipefail
cd "$(dirname "$0")/.."

DURATION=${1:-600}
WHICH=${2:-all}
case "$WHICH" in
  pipeline) TARGETS=(pipeline) ;;
  gate) TARGETS=(gate) ;;
  exif) TARGETS=(exif) ;;
  base64) TARGETS=(base64) ;;
  all) TARGETS=(pipeline gate exif base64) ;;
  *) echo "usage: $0 [SECONDS] [pipeline|gate|exif|base64|all]" >&2; exit 2 ;;
esac

# clang, and the compiler-rt of the same version, which carries libFuzzer.
SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
if ! command -v clang++ >/dev/null; then
  echo "fuzz: installing clang"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq clang >/dev/null
fi
CLANG_MAJOR=$(clang++ -dumpversion | cut -d. -f1)
if ! echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' |
     clang++ -x c++ -fsanitize=fuzzer,address,undefined - -o /dev/null 2>/dev/null; then
  echo "fuzz: installing libclang-rt-${CLANG_MAJOR}-dev"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "libclang-rt-${CLANG_MAJOR}-dev" >/dev/null
fi

# .venv brings cmake and ninja, and the image libraries the seed script uses.
bash scripts/setup.sh
export PATH="$PWD/.venv/bin:$PATH"
PYTHON=.venv/bin/python

BUILD=build/fuzz  # the fuzz preset's build tree (CMakePresets.json)
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

"$PYTHON" fuzz/make_corpus.py "$BUILD/seeds"
mkdir -p "$BUILD/findings"

# Fresh heap memory is filled with a fixed byte, so that state a decoder
# forgets to initialise holds garbage on every run, not just now and then.
export ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1:malloc_fill_byte=190:max_malloc_fill_size=1048576
status=0
for target in "${TARGETS[@]}"; do
  fuzzer="$BUILD/${target}_fuzzer"
  corpus="$BUILD/corpus/$target"
  mkdir -p "$corpus"

  echo "fuzz: $target: replaying fuzz/regression"
  : >"$BUILD/$target-regression.log"
  failing=()
  for input in fuzz/regression/*; do
    "$fuzzer" "$input" >>"$BUILD/$target-regression.log" 2>&1 || failing+=("$input")
  done
  if ((${#failing[@]})); then
    status=1
    echo "fuzz: $target still fails on ${failing[*]} (see $BUILD/$target-regression.log)"
  fi

  # Room for the hostile seeds (hundreds of scans, long zlib streams).
  max_len=65536
  [ "$target" = gate ] || [ "$target" = exif ] || [ "$target" = base64 ] && max_len=4096
  echo "fuzz: $target: ${DURATION}s"
  # One worker process (-fork=1) that is restarted after each finding, so the
  # campaign runs its full length and counts every finding.
  "$fuzzer" -fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
    -max_total_time="$DURATION" -timeout=5 -report_slow_units=1 -rss_limit_mb=2048 -max_len="$max_len" \
    -artifact_prefix="$BUILD/findings/$target-" "$corpus" "$BUILD/seeds" \
    >"$BUILD/$target.log" 2>&1 || true

  last=$(grep -E '^#[0-9]+: ' "$BUILD/$target.log" | tail -1)
  execs=$(sed -E 's/^#([0-9]+):.*/\1/' <<<"$last")
  findings=$(sed -E 's#.*oom/timeout/crash: ([0-9]+)/([0-9]+)/([0-9]+).*#\1 \2 \3#' <<<"$last")
  read -r ooms timeouts crashes <<<"$findings"
  echo "fuzz: $target: ${execs:-0} executions; ${crashes:-?} crashes, ${timeouts:-?} timeouts," \
       "${ooms:-?} out-of-memory (log: $BUILD/$target.log)"
  if [ "${crashes:-1}${timeouts:-1}${ooms:-1}" != "000" ]; then
    status=1
    ls "$BUILD/findings/$target-"* 2>/dev/null || true
  fi
done
exit $status
