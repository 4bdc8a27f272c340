"""The verdict on one soak run (the observations of campaign.py): each check passes or fails,
and every failure names the requests, documents or lines behind it and how it came about."""
import collections
import re
from dataclasses import dataclass, field

# Standard error lines that mean a sanitizer spoke.
SANITIZER = re.compile(r"ERROR: (Address|Leak|Thread|Memory)Sanitizer|runtime error:|"
                       r"WARNING: ThreadSanitizer|Sanitizer:DEADLYSIGNAL|SUMMARY: \w+Sanitizer")
# Memory: what the agent keeps per request once warmed up (the second half of the load). The
# request journal's index keeps every request for days, about 0.3 KiB each; a document kept per
# request would be 1.5 KiB or more. Measured on the heap the agent holds (heap_probe.c), whose
# low points show what is kept when nothing is in flight; the resident memory of the sanitized
# agent follows its allocator's caches, which grow with every request thread that ever ran, and
# is only reported. An agent without the probe (an optimised build) is judged by its resident
# memory instead.
KEPT_PER_REQUEST_KIB = 1.0
SHOWN = 12  # requests shown in full per failed check; the rest are counted
# How a failure says that POHODA may hold the document: the document went out and no whole
# answer came back, or the agent ended during the import.
UNKNOWN_OUTCOME_MARKS = ("Doklad mohl být v POHODĚ přesto naimportován",
                         "Výsledek předchozího pokusu o import není známý")


def is_unknown_outcome(result):
    error = result.get("error", "")
    return not result.get("success") and any(mark in error for mark in UNKNOWN_OUTCOME_MARKS)


def definite_failures(request):
    """The request's results that say it failed and do not say POHODA may hold it."""
    return [(at, number, result) for at, number, result in request["results"]
            if not result.get("success") and not is_unknown_outcome(result)]


def counted(number, noun):
    return f"{number:,} {noun}" + ("" if number == 1 else "s")


@dataclass
class Check:
    name: str
    ok: bool
    summary: str
    details: list = field(default_factory=list)


class Timeline:
    """What each service connection went through, by number."""

    def __init__(self, observations):
        self.fates = collections.defaultdict(dict)
        for at, number, what, data in observations["events"]:
            fate = self.fates[number]
            if what == "stalled":
                fate.setdefault("stalled", []).append((at, data))
            elif what not in fate:
                fate[what] = at
        self.keys = {c["number"]: c["key"] for c in observations["connections"]}
        self.end = observations["phases"].get("stopAt", float("inf"))

    def fate(self, number):
        fate = self.fates.get(number, {})
        parts = []
        for at, seconds in fate.get("stalled", []):
            parts.append(f"not read {at:.1f}–{at + seconds:.1f} s")
        if "dropped" in fate:
            parts.append(f"dropped silently at {fate['dropped']:.1f} s")
        if "closed" in fate and fate["closed"] < self.end:
            parts.append(f"closed at {fate['closed']:.1f} s")
        else:
            parts.append("open until the agent was stopped")
        return f"#{number}: " + ", ".join(parts)

    def open_to_end(self, number):
        fate = self.fates.get(number, {})
        return "dropped" not in fate and fate.get("closed", self.end) >= self.end


class Run:
    """The observations with the indexes the checks need."""

    def __init__(self, observations):
        self.o = observations
        self.requests = observations["requests"]
        self.timeline = Timeline(observations)
        self.imports = collections.defaultdict(list)
        for entry in observations["imports"]:
            if entry["document"]:
                self.imports[entry["document"]].append(entry)
        self.posts = collections.defaultdict(list)
        for post in observations["posts"]:
            if post["document"]:
                self.posts[post["document"]].append(post["time"])
        self.by_document = collections.defaultdict(list)
        for request in self.requests:
            if request["document"]:
                self.by_document[request["document"]].append(request)
        self.last_result_on = {}
        for request in self.requests:
            for at, number, _ in request["results"]:
                self.last_result_on[number] = max(at, self.last_result_on.get(number, at))

    def story(self, request):
        """One request's way, as lines."""
        sends = "; ".join(f"{'sent' if i == 0 else 're-sent'} at {at:.2f} s on #{number}"
                          for i, (at, number) in enumerate(request["sends"]))
        lines = [f"{request['id']} ({request['type']}, {request['key']}"
                 f"{', ' + request['document'] if request['document'] else ''}): {sends}"]
        if request["document"]:
            imports = self.imports.get(request["document"], [])
            lines.append("  imported " + (", ".join(
                f"at {i['time']:.2f} s ({i['mode']}, number {i['number']})" for i in imports)
                or "never") + f"; mServer requests for it at "
                + (", ".join(f"{t:.2f} s" for t in self.posts.get(request["document"], []))
                   or "none"))
        results = ", ".join(f"at {at:.2f} s on #{number} ({'success' if r.get('success') else 'failure'})"
                            for at, number, r in request["results"])
        lines.append("  results: " + (results or "none"))
        numbers = sorted({number for _, number in request["sends"]})
        lines.extend("  " + self.timeline.fate(number) for number in numbers)
        return lines


def _shown(items, lines_of):
    details = []
    for item in items[:SHOWN]:
        details.extend(lines_of(item))
    if len(items) > SHOWN:
        details.append(f"... and {len(items) - SHOWN} more (all in the run's JSON)")
    return details


# ---- the checks ----

def every_request_answered(run):
    missing = [r for r in run.requests if not r["results"]]
    if not missing:
        return Check("every request has a result", True,
                     f"{len(run.requests):,} of {len(run.requests):,} requests answered")
    lost_on_purpose = set([run.o["sabotaged"].get("lostResult")])

    def lines(request):
        why = _why_missing(run, request, lost_on_purpose)
        return [*run.story(request), f"  how: {why}"]
    return Check("every request has a result", False,
                 f"{len(missing):,} of {counted(len(run.requests), 'request')} never got a "
                 "result: "
                 + ", ".join(r["id"] for r in missing[:SHOWN])
                 + (" ..." if len(missing) > SHOWN else ""),
                 _shown(missing, lines))


def _why_missing(run, request, lost_on_purpose):
    if request["id"] in lost_on_purpose:
        return "its results were thrown away on purpose (the lose-result self-check)"
    at, number = request["sends"][-1]
    worked = request["type"] == "test" or run.posts.get(request["document"])
    carried = "" if worked else "; the agent never asked the mServer for it"
    if run.timeline.open_to_end(number):
        quiet_since = run.last_result_on.get(number)
        since = f"the last result on it came at {quiet_since:.2f} s" if quiet_since is not None \
            else "no result ever came on it"
        return (f"last sent on #{number}, which stayed open and authenticated until the agent "
                f"was stopped, yet {since}: the agent kept the connection but no longer wrote "
                f"on it{carried}")
    return (f"last sent on #{number}, which ended, and no re-send after a later connection "
            f"brought a result{carried}")


def no_document_imported_twice(run):
    twice = [(document, entries) for document, entries in run.imports.items() if len(entries) > 1]
    if not twice:
        return Check("no document imported twice", True,
                     f"{len(run.imports):,} documents, each imported once")

    def lines(item):
        document, entries = item
        carriers = run.by_document.get(document, [])
        out = [f"{document}: imported {len(entries)}× at "
               + ", ".join(f"{e['time']:.2f} s" for e in entries)
               + f" (requests {', '.join(r['id'] for r in carriers)})"]
        for request in carriers:
            out.extend("  " + line for line in run.story(request))
        out.append(f"  how: {_why_twice(run, carriers, entries)}")
        return out
    extra = sum(len(entries) - 1 for _, entries in twice)
    return Check("no document imported twice", False,
                 f"{counted(len(twice), 'document')} imported more than once "
                 f"({counted(extra, 'extra import')}): "
                 + ", ".join(run.by_document[d][0]["id"] if run.by_document.get(d) else d
                             for d, _ in twice[:SHOWN]) + (" ..." if len(twice) > SHOWN else ""),
                 _shown(twice, lines))


def _why_twice(run, carriers, entries):
    if len(carriers) > 1:
        return ("the same document came in requests of their own "
                f"({', '.join(r['id'] for r in carriers)}): the duplicate self-check")
    request = carriers[0]
    sends = request["sends"]
    later = [e for e in entries[1:] if len(sends) > 1 and e["time"] >= sends[1][0]]
    if not later:
        return "imported twice with no re-send in between"
    first_result = request["results"][0][0] if request["results"] else None
    before = [e for e in entries if e["time"] < sends[1][0]]
    if before and (first_result is None or first_result > sends[1][0]):
        return (f"imported at {before[0]['time']:.2f} s, its result had not reached the service "
                f"when the requestId was re-sent at {sends[1][0]:.2f} s on #{sends[1][1]}, and the "
                "agent imported it again instead of answering from what it had done")
    return f"imported again after the re-send at {sends[1][0]:.2f} s"


def no_definite_failure_although_imported(run):
    """A document POHODA imported is never reported as a plain failure: the office would send
    it again and book it twice. A failure after the document went out says it may be there."""
    wrong = [r for r in run.requests
             if r["type"] == "send" and run.imports.get(r["document"]) and definite_failures(r)]
    unknown = [r for r in run.requests
               if r["type"] == "send" and any(is_unknown_outcome(res) for _, _, res in r["results"])]
    held = sum(1 for r in unknown if run.imports.get(r["document"]))
    summary = (f"{counted(len(unknown), 'document')} with an unknown outcome ({held:,} of them "
               f"imported, {len(unknown) - held:,} not)")
    if not wrong:
        return Check("no document reported as a plain failure although imported", True,
                     "none; " + summary)

    def lines(request):
        texts = "; ".join(repr(res.get("error", "")) for _, _, res in definite_failures(request))
        return [*run.story(request), f"  failure text: {texts}"]
    return Check("no document reported as a plain failure although imported", False,
                 f"{counted(len(wrong), 'document')} reported as failed without a word of doubt "
                 f"although POHODA imported them; " + summary, _shown(wrong, lines))


def results_match_documents(run):
    """A success names the number the mServer gave that document: a result stored for one
    request and handed out for another would not."""
    wrong = []
    for request in run.requests:
        if request["type"] != "send":
            continue
        numbers = {e["number"] for e in run.imports.get(request["document"], [])}
        for at, number, result in request["results"]:
            if result.get("success") and result.get("documentNumber") not in numbers:
                wrong.append((request, at, number, result))
    unknown = run.o["unknownResults"]
    if not wrong and not unknown:
        return Check("results match their documents", True,
                     "every success names its document's number; no result for an unknown "
                     "requestId")
    details = [f"{r['id']}: success at {at:.2f} s on #{n} names number "
               f"{res.get('documentNumber')!r}, the mServer gave {r['document']} "
               f"{sorted({e['number'] for e in run.imports.get(r['document'], [])}) or 'none'}"
               for r, at, n, res in wrong[:SHOWN]]
    details += [f"a result for {request_id}, which the service never sent" for request_id in unknown[:SHOWN]]
    return Check("results match their documents", False,
                 f"{len(wrong)} successes name another document's number; {len(unknown)} results "
                 "for unknown requestIds", details)


def no_sanitizer_report(run):
    agent = run.o["agent"]
    text = agent["stderr"]
    lines = text.splitlines()
    marked = [i for i, line in enumerate(lines) if SANITIZER.search(line)]
    problems = []
    if marked:
        problems.append(f"{len(marked)} sanitizer lines on standard error")
    if agent["endedByItself"]:
        problems.append(f"the agent ended by itself with {_exit(agent['exitCode'])}")
    elif agent["exitCode"] is None:
        problems.append("the agent did not end within 30 s of SIGTERM and was killed")
    elif agent["exitCode"] != 0:
        problems.append(f"the agent ended on SIGTERM with {_exit(agent['exitCode'])}")
    if not problems:
        return Check("no crash, no sanitizer report", True,
                     f"ended on SIGTERM in {agent['stopSeconds']:.1f} s with exit code 0; "
                     "standard error holds no sanitizer line")
    details = lines[marked[0]:marked[0] + 60] if marked else lines[-30:]
    return Check("no crash, no sanitizer report", False, "; ".join(problems), details)


def _exit(code):
    return f"signal {-code}" if code is not None and code < 0 else f"exit code {code}"


def memory_kept(run):
    """The low point of the last quarter against that of the third: what stayed per request."""
    name = "memory kept per request"
    load = run.o["phases"].get("loadSeconds", 0)
    samples = [(s[0], s[1], s[6] if len(s) > 6 else None) for s in run.o["samples"]
               if 0 <= s[0] <= load]
    on_heap = all(heap is not None for _, _, heap in samples)
    what = "heap held" if on_heap else "resident memory"
    samples = [(at, heap if on_heap else rss) for at, rss, heap in samples]
    third = [kib for at, kib in samples if load / 2 <= at < load * 3 / 4]
    last = [kib for at, kib in samples if at >= load * 3 / 4]
    if len(third) < 2 or len(last) < 2:
        return Check(name, False, f"only {len(samples)} memory samples during the load")
    per_quarter = run.o["settings"]["requests"] / 4
    kept = (min(last) - min(third)) / per_quarter
    summary = (f"{what} at its lowest {min(third) / 1024:.1f} MiB in the third quarter of the "
               f"load, {min(last) / 1024:.1f} MiB in the last: {kept:.2f} KiB per request "
               f"(limit {KEPT_PER_REQUEST_KIB:.1f})")
    return Check(name, kept <= KEPT_PER_REQUEST_KIB, summary)


def harness_sound(run):
    """The run did what it claims: every request went out and every fault kind happened."""
    o = run.o
    problems = []
    asked = o["settings"]["requests"] + (1 if "duplicate" in o["settings"]["sabotage"] else 0)
    if o["posted"] < asked:
        problems.append(f"only {o['posted']:,} of {asked:,} requests were sent (the agent fell "
                        "so far behind that every live unit had a full window)")
    kinds = o["settings"]["faults"]
    applied = collections.Counter(f["kind"] for f in o["applied"] if f["applied"])
    for kind in kinds:
        count = sum(o["mserverFaults"].values()) if kind == "mserver" else applied[kind]
        if not count:
            problems.append(f"no {kind} fault happened")
    for sabotage, mark in (("lose-result", "lostResult"), ("duplicate", "duplicate")):
        if sabotage in o["settings"]["sabotage"] and mark not in o["sabotaged"]:
            problems.append(f"the {sabotage} self-check did not happen")
    if o["harnessErrors"]:
        problems.append(f"{len(o['harnessErrors'])} errors in the simulators or the driver")
    if problems:
        return Check("the run did what it claims", False, "; ".join(problems),
                     o["harnessErrors"][:SHOWN])
    return Check("the run did what it claims", True,
                 f"{o['posted']:,} requests sent; every fault kind happened")


CHECKS = (every_request_answered, no_document_imported_twice,
          no_definite_failure_although_imported, results_match_documents,
          no_sanitizer_report, memory_kept, harness_sound)


def evaluate(observations):
    run = Run(observations)
    return run, [check(run) for check in CHECKS]
