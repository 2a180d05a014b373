#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a fixed time, as many at once as
# there are cores: `seconds` when given (and not empty), else ORVO_FUZZ_SECONDS, else 20 s on
# a machine of four cores or more and 10 s below that (fewer cores run fewer fuzzers at once;
# 10 s on a core of its own still runs every seed and thousands of mutations of each parser).
# Any crash, hang or sanitizer report fails.
# Usage: scripts/fuzz.sh [seconds] [build-dir]
# A target's dictionary (fuzz/NAME.dict) is used when there is one.
# A build folder already configured with ORVO_FUZZ=ON (as CI's sanitizer build is) is used as
# it is; otherwise one is configured.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-${ORVO_FUZZ_SECONDS:-}}
if [ -z "$secs" ]; then
  if [ "$(nproc)" -ge 4 ]; then secs=20; else secs=10; fi
fi
build=${2:-build-fuzz}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
if ! grep -q '^ORVO_FUZZ:BOOL=ON' "$build/CMakeCache.txt" 2>/dev/null; then
  bash scripts/setup.sh
  CC=clang CXX=clang++ cmake -G Ninja -S . -B "$build" -DCMAKE_BUILD_TYPE=Release \
    -DORVO_FUZZ=ON -DORVO_BENCH=OFF >/dev/null
fi
targets=$(cd fuzz && ls fuzz_*.cpp | sed 's/\.cpp$//')
cmake --build "$build" --target $targets
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# One fuzzer: its status goes to $build/fuzz/$t.status, its output to $build/fuzz/$t.log.
fuzz_one() {
  local t=$1 name=${1#fuzz_} work status=0
  work=$(mktemp -d)
  local opts=()
  # Without a bound libFuzzer grows inputs to about 4 KB, far too short for nesting or
  # frame lengths that only go wrong tens of kilobytes in.
  case $name in
    manifest|frame|journal) opts+=(-max_len=65536) ;;
  esac
  if [ -f "fuzz/$name.dict" ]; then opts+=(-dict="fuzz/$name.dict"); fi
  # New inputs go to the scratch folder; the committed seeds are only read.
  "$build/fuzz/$t" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 \
    "${opts[@]}" -artifact_prefix="$build/fuzz/$t-" "$work" "fuzz/corpus/$name" >"$build/fuzz/$t.log" 2>&1 ||
    status=$?
  rm -rf "$work"
  echo "$status" >"$build/fuzz/$t.status"
}

# As many fuzzers at once as there are cores, each on one; the results are read in order
# once all have ended.
slots=$(nproc)
echo "fuzz: $(wc -w <<<"$targets") fuzzers for ${secs}s each, $slots at a time"
for t in $targets; do
  rm -f "$build/fuzz/$t.status"
  while [ "$(jobs -rp | wc -l)" -ge "$slots" ]; do wait -n || true; done
  fuzz_one "$t" &
done
wait
failed=0
for t in $targets; do
  name=${t#fuzz_}
  status=$(cat "$build/fuzz/$t.status" 2>/dev/null || echo missing)
  if [ "$status" != 0 ]; then
    tail -n 40 "$build/fuzz/$t.log"
    echo "fuzz: $name FAILED (status $status, artifact in $build/fuzz/)"
    failed=1
    continue
  fi
  echo "fuzz: $name: $(grep -E 'Done [0-9]+ runs' "$build/fuzz/$t.log" | tail -n 1 || true)"
done
exit $failed
