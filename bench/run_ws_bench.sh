#!/usr/bin/env bash
# Builds the WebSocket benchmark optimised and without sanitizers, then runs it beside the test
# peers (the Python websockets echo, a raw TCP echo and the 50 MB sender).
#   bench/run_ws_bench.sh [BUILD_DIR]      (default build/bench)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build/bench}
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" --target ws_bench >/dev/null
exec /usr/bin/python3 "$here/tests/peers/run_with_peers.py" -- "$build/bench/ws_bench"
