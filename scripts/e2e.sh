#!/usr/bin/env bash
# Set-up, configure, build and run the end-to-end suite of the broker. Arguments go to the
# suite (for example --gtest_filter=broker.spawn_env_reaches_child or --gtest_repeat=3).
# The exit status is the suite's: non-zero when a test failed.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build=build
cmake -G Ninja -S . -B "$build" -DCMAKE_BUILD_TYPE=Release
cmake --build "$build" --target orvo_daemon_e2e
exec "$build/tests/e2e/orvo_daemon_e2e" "$@"
