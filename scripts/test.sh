#!/usr/bin/env bash
# Set-up, configure, build and run every test. Usage: scripts/test.sh [build-dir] [cmake args...]
# The Release build in `build` (the default) also holds the benchmarks, which scripts/bench.sh
# configures with the same options, so that the two share one build.
set -euo pipefail
cd "$(dirname "$0")/.."
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
bash scripts/setup.sh
build=${1:-build}
shift || true
cmake -G Ninja -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DORVO_BENCH=ON "$@"
cmake --build "$build"
ctest --test-dir "$build" -j "$(nproc)" --output-on-failure ${ORVO_CTEST_ARGS:-}
