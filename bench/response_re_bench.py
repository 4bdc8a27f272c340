#!/usr/bin/python3
"""The reference for parseResponse: the same fields read from the same response packs with
Python's `re`, by the seven regular expressions the reading is defined by, searched in its
order (an item in error ends it). parseResponse does more: it also reads every item's start tag
as XML reads it, for an item in error whose note those patterns miss.

bridge_bench --packs FOLDER writes the packs (Windows-1250 bytes, as the mServer sends them);
this script decodes each, then times the reading alone on the decoded text, run after run as
bridge_bench times parseResponse: wall time and the time the thread was on a core. The peak
of Python's own allocations while decoding and reading is measured in a run of its own.

usage: response_re_bench.py FOLDER [--runs N] [--json FILE]
"""
import argparse
import json
import re
import statistics
import time
import tracemalloc
from pathlib import Path

ITEM_ERROR_NOTE_AFTER_STATE = re.compile(
    r'<rsp:responsePackItem[^>]*state="error"[^>]*note="([^"]*)"')
ITEM_ERROR_NOTE_BEFORE_STATE = re.compile(
    r'<rsp:responsePackItem[^>]*note="([^"]*)"[^>]*state="error"')
PACK_STATE = re.compile(r'<rsp:responsePack[^>]*state="([^"]+)"')
IMPORTED = re.compile(r'imported="([0-9]+)"')
NUMBER = re.compile(r"<rdc:number>([^<]+)</rdc:number>")
RECORD_ID = re.compile(r"<rdc:id>([0-9]+)</rdc:id>")
IMPORT_NOTE = re.compile(r"<rdc:note>([^<]+)</rdc:note>")


def unescape(note):
    return (note.replace("&#xA;", "\n").replace("&lt;", "<").replace("&gt;", ">")
            .replace("&amp;", "&"))


def failure(error):
    return {"success": False, "error": error}


def parse(text):
    """The seven patterns in the order the reading takes them, each stopping it when it decides."""
    for pattern in (ITEM_ERROR_NOTE_AFTER_STATE, ITEM_ERROR_NOTE_BEFORE_STATE):
        match = pattern.search(text)
        if match:
            return failure(unescape(match.group(1)))
    state = PACK_STATE.search(text)
    state = state.group(1).lower() if state else "unknown"
    imported = IMPORTED.search(text)
    count = int(imported.group(1)) if imported else 0
    number = NUMBER.search(text)
    record = RECORD_ID.search(text)
    note = IMPORT_NOTE.search(text)
    if not (state == "ok" or (state == "warning" and 0 < count < 2**63)):
        return failure(note.group(1) if note else "Import se nezdařil")
    return {"success": True, "documentNumber": number.group(1) if number else "",
            "pohodaId": record.group(1) if record else ""}


def timed(work, runs):
    wall, cpu = [], []
    for _ in range(runs):
        cpu_start, start = time.thread_time(), time.perf_counter()
        work()
        wall.append(time.perf_counter() - start)
        cpu.append(time.thread_time() - cpu_start)
    return {"bestSeconds": min(wall), "medianSeconds": statistics.median(wall),
            "bestCpuSeconds": min(cpu), "medianCpuSeconds": statistics.median(cpu)}


def read_peak(answer):
    """The most Python held at once while decoding the answer and reading it."""
    tracemalloc.start()
    parse(answer.decode("cp1250"))
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    return peak


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("folder", type=Path)
    parser.add_argument("--runs", type=int, default=11)
    parser.add_argument("--json", type=Path)
    args = parser.parse_args()
    ok_bytes = (args.folder / "response-ok.xml").read_bytes()
    error_bytes = (args.folder / "response-error.xml").read_bytes()
    ok_text, error_text = ok_bytes.decode("cp1250"), error_bytes.decode("cp1250")
    ok, refused = parse(ok_text), parse(error_text)
    if ok != {"success": True, "documentNumber": "240100001", "pohodaId": "96"}:
        raise SystemExit(f"the pack does not read as bridge_bench reads it: {ok}")
    if refused["success"] or not refused["error"].startswith("Číslo dokladu"):
        raise SystemExit("the refused pack does not read as its last item's note")

    figures = {
        "python": ".".join(map(str, __import__("sys").version_info[:3])),
        "answerBytes": len(ok_bytes),
        "decode": timed(lambda: ok_bytes.decode("cp1250"), args.runs),
        "parseOk": timed(lambda: parse(ok_text), args.runs),
        "parseLastItemError": timed(lambda: parse(error_text), args.runs),
        "readAnswerPeakBytes": read_peak(ok_bytes),
    }
    print(f"Python {figures['python']} re on the same packs ({args.runs} runs):")
    for what, key in (("bytes.decode('cp1250') of the answer", "decode"),
                      ("re, pack ok", "parseOk"),
                      ("re, only the last item in error", "parseLastItemError")):
        f = figures[key]
        print(f"  {what:<40} {f['medianSeconds'] * 1e3:7.2f} ms median "
              f"({f['bestSeconds'] * 1e3:7.2f} best), on a core "
              f"{f['medianCpuSeconds'] * 1e3:7.2f} ms median")
    print(f"  Python's peak while decoding and reading: "
          f"{figures['readAnswerPeakBytes'] / 2**20:.2f} MB")
    if args.json:
        args.json.write_text(json.dumps(figures, indent=2) + "\n")


if __name__ == "__main__":
    main()
