#!/usr/bin/env bash
# Builds the agent optimised and without sanitizers, then runs the link benchmark: the native
# agent holding 1,000 units against the service simulator on loopback. It measures the time
# until every unit is authenticated (against a plain Python websockets client doing the same),
# the agent's memory and threads per unit (against a one-unit agent), its CPU time while idle
# with the service's pings on, a reconnection of every unit, and a clean end on SIGINT; see
# bench/link_bench.py. The figures go to BUILD_DIR/link_bench.json for the report generator.
# link_bench.py raises the soft open-file limit within the hard one and says when it cannot.
#   bench/run_link_bench.sh [BUILD_DIR] [link_bench.py options, e.g. --units 200 --idle-seconds 5]
#   (default build/bench)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$here/build/bench
if [[ $# -gt 0 && $1 != -* ]]; then
  build=$1
  shift
fi
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" --target torvak-agent -j2
exec /usr/bin/python3 "$here/bench/link_bench.py" --agent "$build/torvak-agent" \
  --json "$build/link_bench.json" "$@"
