#!/usr/bin/env bash
# Builds the bridge benchmark and the agent optimised and without sanitizers, then runs the
# conversion and answer-reading figures (bridge_bench), Python's re on the same response packs
# (response_re_bench.py, the reference for parseResponse), the end-to-end send against the
# simulators (bridge_send_bench.py) and the request journal's flushes (journal_bench). Prints a short report and writes every figure as JSON.
#   bench/run_bridge_bench.sh [BUILD_DIR] [--json FILE]
#     (defaults build/bench and BUILD_DIR/bridge_bench.json)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=
json=
while [ $# -gt 0 ]; do
  case $1 in
    --json) json=${2:?--json needs a file}; shift 2 ;;
    --json=*) json=${1#--json=}; shift ;;
    -*) echo "usage: $0 [BUILD_DIR] [--json FILE]" >&2; exit 2 ;;
    *) build=$1; shift ;;
  esac
done
build=${build:-$here/build/bench}
json=${json:-$build/bridge_bench.json}

cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
  -DTORVAK_SANITIZE= >/dev/null
cmake --build "$build" --parallel 2 --target bridge_bench journal_bench torvak-agent >/dev/null

load_at_start=$(cut -d' ' -f1-3 /proc/loadavg)
parts=$(mktemp -d)
trap 'rm -rf "$parts"' EXIT
"$build/bench/bridge_bench" --json "$parts/documents.json" --packs "$parts"
/usr/bin/python3 "$here/bench/response_re_bench.py" "$parts" --json "$parts/re.json"
/usr/bin/python3 "$here/bench/bridge_send_bench.py" --agent "$build/torvak-agent" \
  --json "$parts/send.json"
# The journal's flushes on the disk the agent's data lies on, beside the send figures.
"$build/bench/journal_bench" --json "$parts/journal.json"

mkdir -p "$(dirname "$json")"
/usr/bin/python3 - "$parts/documents.json" "$parts/re.json" "$parts/send.json" \
  "$parts/journal.json" "$json" "$here" "$load_at_start" <<'PY'
import json, os, platform, subprocess, sys, time
documents, reference, send, journal, out, root, load_at_start = sys.argv[1:]
def git(*args):
    return subprocess.run(["git", "-C", root, *args], capture_output=True, text=True).stdout.strip()
cpu = next((line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo")
            if line.startswith("model name")), platform.processor())
figures = {
    "benchmark": "bridge",
    "time": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
    "commit": git("rev-parse", "HEAD"),
    "uncommittedChanges": bool(git("status", "--porcelain")),
    "machine": {"cpu": cpu, "cpus": os.cpu_count(), "loadAverage": os.getloadavg(),
                "loadAverageAtStart": [float(value) for value in load_at_start.split()]},
    "build": "native Release, no sanitizers",
    **json.load(open(documents)),
    "send": json.load(open(send)),
    "journal": json.load(open(journal)),
}
figures["responsePack"]["pythonRe"] = json.load(open(reference))
with open(out, "w") as f:
    json.dump(figures, f, indent=2)
    f.write("\n")
PY
echo "figures written to $json"
