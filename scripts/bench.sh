#!/usr/bin/env bash
# Set-up, configure a Release build, build the benchmarks and run them; each prints its table
# and its ratio lines. Usage: scripts/bench.sh [--tiny] [build-dir] [benchmark args...]
#   --tiny     tiny sizes and a tiny minimum time: every benchmark runs about once (for CI)
#   build-dir  default build, the Release build scripts/test.sh makes (same options)
# Further arguments go to every benchmark (e.g. --benchmark_filter=Echo). The exit status is
# non-zero when a build or a benchmark failed.
set -euo pipefail
cd "$(dirname "$0")/.."
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}

tiny=0
if [ "${1:-}" = "--tiny" ]; then
  tiny=1
  shift
fi
build=build
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then
  build=$1
  shift
fi

bash scripts/setup.sh
cmake -G Ninja -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DORVO_BENCH=ON

# Each benchmark is built and run only where the tree has it. The target list is read whole
# first: `grep -q` stops at its first match, and under pipefail the SIGPIPE that then ends a
# long listing would count as no match.
targets=$(ninja -C "$build" -t targets all)
benches=()
for b in bench_broker bench_endpoint bench_codec bench_net bench_churn bench_frame bench_spawn; do
  if grep -q "^$b:" <<<"$targets"; then benches+=("$b"); fi
done
if [ ${#benches[@]} -eq 0 ]; then
  echo "bench: no benchmark targets in $build" >&2
  exit 1
fi
cmake --build "$build" --target "${benches[@]}"

args=()
if [ "$tiny" -eq 1 ]; then
  export ORVO_BENCH_BYTES=${ORVO_BENCH_BYTES:-65536}
  export ORVO_BENCH_SESSIONS=${ORVO_BENCH_SESSIONS:-4}
  export ORVO_BENCH_IDLE=${ORVO_BENCH_IDLE:-8} ORVO_BENCH_SPAWNS=${ORVO_BENCH_SPAWNS:-2}
  export ORVO_BENCH_CHURN_SOURCES=${ORVO_BENCH_CHURN_SOURCES:-16} ORVO_BENCH_CHURN_LATE_MS=${ORVO_BENCH_CHURN_LATE_MS:-300}
  args+=(--benchmark_min_time=0.001)
fi

status=0
for b in "${benches[@]}"; do
  echo "== $b"
  "$build/bench/$b" ${args[@]+"${args[@]}"} "$@" || status=1
done
exit $status
