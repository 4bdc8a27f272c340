"""The soak's verdict and figures: a summary for the terminal, and the Markdown report
(docs/reliability.md for the full run)."""
import os
import platform
import subprocess
import time
from pathlib import Path

import checks
from agent_process import ASAN_OPTIONS

ROOT = Path(__file__).resolve().parents[2]
DETAIL_LINES = 400  # of each failed check in the Markdown report


def machine():
    cpu = next((line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo")
                if line.startswith("model name")), platform.processor())
    commit = subprocess.run(["git", "-C", str(ROOT), "rev-parse", "--short", "HEAD"],
                            capture_output=True, text=True).stdout.strip()
    load = " ".join(f"{value:.2f}" for value in os.getloadavg())
    return f"{cpu}, {os.cpu_count()} cores; Linux {platform.release()}; commit {commit}; " \
           f"load average at the end {load}"


def summary(verdict, figures, observations):
    """Plain text for the terminal."""
    r, i, f, m = (figures[k] for k in ("requests", "imports", "faults", "memory"))
    h = m.get("heap", {})
    lines = [
        f"soak: {r['requests']:,} requests ({r['sends']:,} send, {r['tests']:,} test) to "
        f"{observations['settings']['units']} units, seed {observations['settings']['seed']}",
        f"  results: {r['answered']:,} answered ({r['answeredOnFirstSend']:,} on the first send, "
        f"{r['answeredAfterResend']:,} after a re-send), {r['resultMessages']:,} result messages; "
        f"answer time median {r['answerSeconds'][0]:.2f} s, 99 % {r['answerSeconds'][1]:.2f} s, "
        f"longest {r['answerSeconds'][2]:.2f} s",
        f"  re-sends: {r['resendMessages']:,} messages for {r['resentRequests']:,} requests; "
        f"{r['answeredFromJournal']:,} answered without importing again",
        f"  imports: {i['imports']:,} of {i['documents']:,} different documents; "
        f"{i['duplicateDocuments']:,} imported more than once",
        f"  faults: {f['serviceRestarts']} service restarts, {f['silentDrops']} silent drops, "
        f"{f['stalls']} stalls, {f['mserverOutages']} mServer outages, mServer "
        + ", ".join(f"{k} {v}" for k, v in sorted(f["mserverFaults"].items())),
        f"  heap held: {h.get('atStartMiB', '?')} MiB at the start, lowest "
        f"{h.get('thirdLowMiB', '?')} MiB (third quarter) and {h.get('lastLowMiB', '?')} MiB (last "
        f"quarter), peak {h.get('peakMiB', '?')} MiB",
        f"  resident memory: peaks {m.get('warmupPeakMiB', 0)} MiB (warm-up, first half), "
        f"{m.get('levelPeakMiB', 0)} MiB (third quarter), {m.get('lastPeakMiB', 0)} MiB "
        f"(last quarter); {m.get('slopeMiBPer1000', 0):+.2f} MiB per 1,000 requests after the "
        f"warm-up; CPU: agent {m.get('agentCpuPercent', 0)} %, driver "
        f"{m.get('driverCpuPercent', 0)} % of a core",
        f"  phases: " + ", ".join(f"{k} {v:.1f} s" for k, v in figures["phases"].items()),
        "",
    ]
    for check in verdict:
        lines.append(f"{'ok  ' if check.ok else 'FAIL'} {check.name}: {check.summary}")
    for check in verdict:
        if not check.ok and check.details:
            lines += ["", f"== {check.name}", *check.details]
    return "\n".join(lines)


def markdown(verdict, figures, observations, command, netns):
    s = observations["settings"]
    r, i, f, m = (figures[k] for k in ("requests", "imports", "faults", "memory"))
    h = m.get("heap", {})
    phases = figures["phases"]
    passed = all(check.ok for check in verdict)
    out = [
        "# Reliability: the soak",
        "",
        "Written by `./dev soak` (`tools/soak/soak.py`) from one run; run it again rather than "
        "editing this page.",
        "",
        f"- Command: `{command}`",
        f"- Run: {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}; {machine()}",
        f"- Agent: `{_relative(s['agent'])}` (ASan + UBSan, `ASAN_OPTIONS={ASAN_OPTIONS}`), "
        f"{s['units']} units, `TORVAK_TIMINGS={s['timings']}`",
        f"- Network: " + ("a private network namespace whose loopback has TCP buffers of "
                          "64 KiB at most, so that a service that stops reading backs the "
                          "agent's writes up" if netns else
                          "the host's loopback (no private network namespace could be made: "
                          "stalls hardly back the agent's writes up)"),
        f"- Seed {s['seed']}; connecting {phases.get('connectSeconds', 0):.1f} s, load "
        f"{phases.get('loadSeconds', 0):.1f} s, waiting for the last results "
        f"{phases.get('drainSeconds', 0):.1f} s, {phases.get('totalSeconds', 0):.1f} s in all",
        "",
        f"## Verdict: {'every check passed' if passed else 'FAILED'}",
        "",
        "| check | result | what was seen |",
        "|---|---|---|",
        *[f"| {c.name} | {'passed' if c.ok else '**failed**'} | {_cell(c.summary)} |"
          for c in verdict],
        "",
        "## Requests and results",
        "",
        "| figure | value |",
        "|---|---|",
        f"| requests | {r['requests']:,} ({r['sends']:,} send, {r['tests']:,} test) |",
        f"| requests with a result | {r['answered']:,} |",
        f"| time from the first send to the first result: median, 99th percentile, longest | "
        + ", ".join(f"{v:.2f} s" for v in r["answerSeconds"]) + " |",
        f"| answered on the first send | {r['answeredOnFirstSend']:,} |",
        f"| answered only after a re-send | {r['answeredAfterResend']:,} |",
        f"| result messages received (a re-sent request may be answered twice) | "
        f"{r['resultMessages']:,} |",
        f"| requests re-sent (same requestId, the unit's next connection) | "
        f"{r['resentRequests']:,}, {r['resendMessages']:,} re-sends in all |",
        f"| re-sent documents answered after the re-send without a new mServer request (from "
        f"the agent's journal, or the first attempt finishing late) | "
        f"{r['answeredFromJournal']:,} |",
        "",
        "First results by outcome:",
        "",
        "| outcome | requests |",
        "|---|---|",
        *[f"| {_cell(outcome)} | {count:,} |" for outcome, count in r["outcomes"]],
        "",
        "## Imports",
        "",
        "| figure | value |",
        "|---|---|",
        f"| requests the mServer received | {i['mserverRequests']:,} |",
        f"| imports (POHODA wrote the document, also when its answer was slow or cut short) | "
        f"{i['imports']:,} |",
        f"| documents imported | {i['documents']:,} |",
        f"| documents imported more than once | {i['duplicateDocuments']:,} "
        f"({i['extraImports']:,} extra imports) |",
        f"| documents reported as a definite failure although imported (must be 0) | "
        f"{i['definiteFailuresImported']:,} |",
        f"| documents whose outcome was unknown (sent, no whole answer: the result says POHODA "
        f"may hold it) | {i['unknownOutcomes']:,} ({i['unknownOutcomesImported']:,} of them "
        f"imported) |",
        f"| mServers (each one request at a time), most imports at one at once | "
        f"{i['mservers']}, {i['longestMServerQueue']} |",
        "",
        "## Faults injected",
        "",
        "| fault | count |",
        "|---|---|",
        f"| service restarts (every connection cut, back after 0.3–2 s) | {f['serviceRestarts']} |",
        f"| silent drops (one link neither read nor written, not closed) | {f['silentDrops']} |",
        f"| stalls (one link not read for 2–6 s while the service writes a backlog of "
        f"{s['stallPings']:,} pings) | {f['stalls']} ({f['stallSeconds']:.0f} s in all) |",
        f"| mServer outages (connections refused) | {f['mserverOutages']} "
        f"({f['mserverOutageSeconds']:.0f} s in all) |",
        *[f"| mServer answers {kind} | {count:,} |"
          for kind, count in sorted(f["mserverFaults"].items())],
        f"| planned faults that found no unit to act on | "
        f"{sum(f['skipped'].values())} |",
        f"| service connections (authenticated) | {f['connections']:,} "
        f"({f['authenticatedConnections']:,}) |",
        "",
        "## Memory",
        "",
        "Rule: what the agent keeps per request once warmed up. The heap it holds (the bytes of "
        "its live allocations, which the sanitizer counts; `tools/soak/heap_probe.c` writes "
        "them every half second) at its lowest in the last quarter of the load, less its lowest "
        "in the third quarter, over the requests of a quarter, may be at most "
        f"{checks.KEPT_PER_REQUEST_KIB:.1f} KiB per request: the journal's index keeps about "
        "0.3 KiB for each, by design; a document kept per request would be 1.5 KiB or more. "
        "The resident memory of the sanitized agent is shown, not judged: it follows the "
        "sanitizer's allocator (its quarantine, and caches that grow with every request thread "
        "that ever ran). Leaks of unreachable memory are LeakSanitizer's to report, at the "
        "agent's end.",
        "",
        "| figure | heap held, MiB | resident, MiB |",
        "|---|---|---|",
        f"| at the start (all units connected) | {h.get('atStartMiB')} | {m.get('atStartMiB')} |",
        f"| first half (warm-up), peak | | {m.get('warmupPeakMiB')} |",
        f"| third quarter (heap: lowest; resident: peak) | {h.get('thirdLowMiB')} | "
        f"{m.get('levelPeakMiB')} |",
        f"| last quarter (heap: lowest; resident: low – peak) | {h.get('lastLowMiB')} | "
        f"{m.get('lastLowMiB')} – {m.get('lastPeakMiB')} |",
        f"| peak during the load | {h.get('peakMiB')} | |",
        f"| at the end | {h.get('atEndMiB')} | {m.get('atEndMiB')} |",
        f"| resident, trend after the warm-up (least squares) | | "
        f"{m.get('slopeMiBPer1000', 0):+.2f} per 1,000 requests |",
        "",
        f"CPU over the load, as a share of one core: the agent {m.get('agentCpuPercent')} %, "
        f"the driver with both simulators {m.get('driverCpuPercent')} %.",
        "",
        f"Threads {m.get('threads', ('?', '?'))[0]}–{m.get('threads', ('?', '?'))[1]}; open "
        f"files {m.get('openFiles', ('?', '?'))[0]}–{m.get('openFiles', ('?', '?'))[1]} "
        f"during the load, {m.get('openFiles', ('?', '?', '?'))[2]} at the end. "
        "Through the load, every tenth: "
        + ", ".join(f"{at} s {mib}" for at, mib in m.get("curve", [])) + " (MiB).",
        "",
    ]
    failed = [c for c in verdict if not c.ok and c.details]
    if failed:
        out += ["## What failed", ""]
        for check in failed:
            out += [f"### {check.name}", "", "```", *check.details[:DETAIL_LINES], "```", ""]
    out += [
        "## How the run works",
        "",
        "The service and mServer simulators (`tools/sim`) run in the driver's process, in a "
        "network namespace of its own; the agent connects every unit, and requests go out at a "
        "steady rate, each to a unit drawn from the seed (to the next live one while that one "
        "is away), a twentieth of them tests and the rest documents with a number of their own "
        "(derived from the requestId), so that the mServer simulator counts imports per "
        "document. The service keeps a ledger of every request (sent, re-sent, results) and, "
        "1.5 s after a unit has authenticated again, re-sends that unit's requests that have no "
        "result yet with the same requestId. The faults follow a plan drawn from the seed "
        "(times, units, lengths), and each mServer fault is drawn from the seed, the document "
        "and its attempt, so that a seed gives the same faults as far as the event loop's "
        "timing allows. When the load is over the faults stop, the run waits for the last "
        "results (and for the mServer to be quiet for 5 s), then ends the agent with SIGTERM "
        "and reads its standard error. `--sabotage lose-result,duplicate,keep-heap` throws one "
        "result away, sends one document twice and has the agent's heap probe keep 64 KiB more "
        "every half second, to show that the checks notice "
        "(`tests/e2e/test_soak.py`).",
        "",
    ]
    return "\n".join(out)


def _relative(path):
    try:
        return str(Path(path).resolve().relative_to(ROOT))
    except ValueError:
        return path


def _cell(text):
    return str(text).replace("|", "\\|").replace("\n", " ")
