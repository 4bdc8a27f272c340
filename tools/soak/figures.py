"""The figures of one soak run, from its observations (campaign.py) and their indexes
(checks.Run): what went out, what came back, what was imported, which faults were injected, and
how the agent's memory went."""
import collections

import checks


def requests_figures(run):
    requests = run.requests
    answered = [r for r in requests if r["results"]]
    resent = [r for r in requests if len(r["sends"]) > 1]
    first_send = [r for r in answered if r["results"][0][0] < _second_send(r)]
    outcomes = collections.Counter()
    for request in answered:
        result = request["results"][0][2]
        outcomes["success" if result.get("success") else result.get("error", "(no text)")] += 1
    waits = sorted(r["results"][0][0] - r["sends"][0][0] for r in answered)
    return {
        "requests": len(requests),
        "answerSeconds": _quantiles(waits),
        "sends": sum(1 for r in requests if r["type"] == "send"),
        "tests": sum(1 for r in requests if r["type"] == "test"),
        "answered": len(answered),
        "answeredOnFirstSend": len(first_send),
        "answeredAfterResend": len(answered) - len(first_send),
        "resultMessages": sum(len(r["results"]) for r in requests),
        "resentRequests": len(resent),
        "resendMessages": sum(len(r["sends"]) - 1 for r in requests),
        "answeredFromJournal": _answered_without_import(run, resent),
        "outcomes": outcomes.most_common(),
    }


def _quantiles(values):
    """Median, 99th percentile and largest of sorted values."""
    if not values:
        return (0.0, 0.0, 0.0)
    return tuple(round(values[min(len(values) - 1, int(len(values) * q))], 2)
                 for q in (0.5, 0.99, 1.0))


def _second_send(request):
    return request["sends"][1][0] if len(request["sends"]) > 1 else float("inf")


def _answered_without_import(run, resent):
    """Re-sent documents whose result came after the re-send although the mServer saw no
    request for them after it: the agent answered from what it had recorded, or the first
    attempt's answer came late."""
    count = 0
    for request in resent:
        if request["type"] != "send":
            continue
        resent_at = request["sends"][1][0]
        after = [at for at, _, _ in request["results"] if at >= resent_at]
        posts = [t for t in run.posts.get(request["document"], []) if t >= resent_at]
        if after and not posts:
            count += 1
    return count


def imports_figures(run):
    imports = run.o["imports"]
    counted = [e for e in imports if e["document"]]
    twice = {d: len(e) for d, e in run.imports.items() if len(e) > 1}
    sends = [r for r in run.requests if r["type"] == "send"]
    definite = sum(1 for r in sends
                   if run.imports.get(r["document"]) and checks.definite_failures(r))
    unknown = [r for r in sends if any(checks.is_unknown_outcome(res) for _, _, res in r["results"])]
    return {
        "imports": len(counted),
        "documents": len(run.imports),
        "duplicateDocuments": len(twice),
        "extraImports": sum(n - 1 for n in twice.values()),
        "definiteFailuresImported": definite,
        "unknownOutcomes": len(unknown),
        "unknownOutcomesImported": sum(1 for r in unknown if run.imports.get(r["document"])),
        "mservers": run.o.get("mservers", 1),
        "longestMServerQueue": run.o.get("longestMServerQueue", 0),
        "mserverRequests": len(run.o["posts"]),
    }


def faults_figures(run):
    o = run.o
    applied = collections.Counter(f["kind"] for f in o["applied"] if f["applied"])
    skipped = collections.Counter(f["kind"] for f in o["applied"] if not f["applied"])
    stall_seconds = sum(f["seconds"] for f in o["applied"] if f["kind"] == "stall" and f["applied"])
    outage_seconds = sum(seconds for _, seconds in o["outages"])
    connections = o["connections"]
    return {
        "serviceRestarts": applied["restart"],
        "silentDrops": applied["drop"],
        "stalls": applied["stall"],
        "stallSeconds": stall_seconds,
        "mserverOutages": len(o["outages"]),
        "mserverOutageSeconds": outage_seconds,
        "mserverFaults": dict(o["mserverFaults"]),
        "skipped": dict(skipped),
        "connections": len(connections),
        "authenticatedConnections": sum(1 for c in connections if c["authenticated"]),
    }


def memory_figures(run):
    samples = run.o["samples"]
    load = run.o["phases"].get("loadSeconds", 0)
    during = [s for s in samples if 0 <= s[0] <= load]
    if not during:
        return {}
    curve = []
    for tenth in range(11):
        at = load * tenth / 10
        nearest = min(during, key=lambda s: abs(s[0] - at))
        curve.append((round(nearest[0]), round(nearest[1] / 1024, 1)))
    return {
        "atStartMiB": round(during[0][1] / 1024, 1),
        "warmupPeakMiB": _peak(during, 0, load / 2),
        "levelPeakMiB": _peak(during, load / 2, load * 3 / 4),
        "lastPeakMiB": _peak(during, load * 3 / 4, load + 1),
        "lastLowMiB": round(min((s[1] for s in during if s[0] >= load * 3 / 4),
                                default=0) / 1024, 1),
        "atEndMiB": round(samples[-1][1] / 1024, 1),
        "threads": (min(s[2] for s in during), max(s[2] for s in during)),
        "openFiles": (min(s[3] for s in during), max(s[3] for s in during), samples[-1][3]),
        "curve": curve,
        "samples": len(samples),
        "slopeMiBPer1000": _slope([s for s in during if s[0] >= load / 2], load,
                                  run.o["settings"]["requests"]),
        "agentCpuPercent": _cpu_percent(during, 4),
        "driverCpuPercent": _cpu_percent(during, 5),
        "heap": _heap_figures(during, samples[-1], load),
    }


def _heap_figures(during, final, load):
    """The heap the agent holds (heap_probe.c), in MiB; empty without the probe."""
    if any(len(s) < 7 or s[6] is None for s in during):
        return {}

    def low(start, end):
        return round(min((s[6] for s in during if start <= s[0] < end), default=0) / 1024, 2)

    return {
        "atStartMiB": round(during[0][6] / 1024, 2),
        "peakMiB": round(max(s[6] for s in during) / 1024, 2),
        "thirdLowMiB": low(load / 2, load * 3 / 4),
        "lastLowMiB": low(load * 3 / 4, load + 1),
        "atEndMiB": round(final[6] / 1024, 2) if len(final) > 6 and final[6] is not None else None,
    }


def _peak(samples, start, end):
    return round(max((s[1] for s in samples if start <= s[0] < end), default=0) / 1024, 1)


def _cpu_percent(samples, column):
    """A process's CPU time over the load, as a share of one core."""
    if len(samples) < 2 or len(samples[0]) <= column:
        return 0.0
    first, last = samples[0], samples[-1]
    return round(100 * (last[column] - first[column]) / (last[0] - first[0]), 1)


def _slope(samples, load, requests):
    """Least-squares growth of the resident memory, in MiB per 1,000 requests."""
    if len(samples) < 2 or not load:
        return 0.0
    xs = [s[0] for s in samples]
    ys = [s[1] / 1024 for s in samples]
    mean_x, mean_y = sum(xs) / len(xs), sum(ys) / len(ys)
    spread = sum((x - mean_x) ** 2 for x in xs)
    if not spread:
        return 0.0
    per_second = sum((x - mean_x) * (y - mean_y) for x, y in zip(xs, ys)) / spread
    return round(per_second * load / requests * 1000, 3)


def all_figures(run):
    return {"requests": requests_figures(run), "imports": imports_figures(run),
            "faults": faults_figures(run), "memory": memory_figures(run),
            "phases": run.o["phases"], "agentOutputLines": run.o["agent"]["stdoutLines"]}
