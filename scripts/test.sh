#!/usr/bin/env bash
# Set-up, configure, build and run every test. Usage: scripts/test.sh [build-dir] [cmake args...]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build=${1:-build}
shift || true
cmake -G Ninja -S . -B "$build" -DCMAKE_BUILD_TYPE=Release "$@"
cmake --build "$build"
ctest --test-dir "$build" -j "$(nproc)" --output-on-failure ${ORVO_CTEST_ARGS:-}
