#!/usr/bin/python3
"""Writes docs/benchmarks.md from one run of the benchmarks (`./dev bench`): every figure beside
the reference measured in the same run, and the ratio between them.

usage: bench_report.py --link LINK.json --bridge BRIDGE.json --ws WS.txt --out docs/benchmarks.md
"""
import argparse
import json
import os
import platform
import subprocess
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]


def machine():
    cpu = next((line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo")
                if line.startswith("model name")), platform.processor())
    memory = next(line.split()[1] for line in open("/proc/meminfo") if line.startswith("MemTotal"))
    commit = subprocess.run(["git", "-C", str(ROOT), "rev-parse", "--short", "HEAD"],
                            capture_output=True, text=True).stdout.strip()
    load = " ".join(f"{value:.2f}" for value in os.getloadavg())
    return (f"{cpu}, {os.cpu_count()} cores, {int(memory) // 1024 // 1024} GiB; Linux "
            f"{platform.release()}; commit {commit}; load average at the end {load}")


def row(what, figure, reference, ratio):
    return f"| {what} | {figure} | {reference} | {ratio} |"


def link_rows(link):
    summary = link["summary"]
    units = link["units"]
    return [
        row(f"{units:,} units until all authenticated", f"{summary['connectSeconds']:.2f} s",
            f"Python websockets client, same {units:,} auths: "
            f"{summary['referenceConnectSeconds']:.2f} s", f"{summary['connectRatio']:.2f}×"),
        row(f"{units:,} units, auth_ok to the pong of a ping right behind it, the last",
            f"{summary['authToPongLastSeconds']:.2f} s",
            f"Python websockets client, same {units:,} units: "
            f"{summary['referenceAuthToPongLastSeconds']:.2f} s",
            f"{summary['authToPongLastSeconds'] / summary['referenceAuthToPongLastSeconds']:.2f}×"),
        row("resident memory per connected unit", f"{summary['rssPerUnitKib']:.1f} KiB",
            f"agent with 1 unit: {summary['rssBaselineKib'] / 1024:.1f} MiB in all",
            f"{units:,} units: {summary['rssKib'] / 1024:.1f} MiB"),
        row("threads per connected unit", f"{summary['threadsPerUnit']:.2f}",
            f"agent with 1 unit: {summary['threadsBaseline']} threads",
            f"{units:,} units: {summary['threads']} threads"),
        row(f"CPU while idle ({link['run']['idle']['seconds']:.0f} s, service pinging)",
            f"{summary['idleCpuPercentOfCore']:.2f} % of a core",
            f"Python websockets client holding the same {units:,} connections: "
            f"{summary['referenceIdleCpuPercentOfCore']:.2f} % of a core",
            f"{link['run']['idle']['cpuMsPerUnitPerMinute']:.2f} ms per unit per minute"),
        row("end on SIGINT", f"{summary['shutdownSeconds']:.2f} s, exit code {summary['exitCode']}",
            f"agent with 1 unit: {link['baseline']['shutdown']['seconds'] * 1000:.1f} ms",
            "settings kept" if summary["settingsKept"] else "SETTINGS NOT KEPT"),
    ]


def bridge_rows(bridge):
    conversion = bridge["conversion"]
    # The bridge's own work is timed on the core as well as by the wall clock: on a shared
    # machine the wall clock also counts whatever else ran meanwhile.
    ours = conversion["convertToWin1250"]["medianCpuMBps"]
    iconv = conversion["iconv"]["medianCpuMBps"]
    copy = conversion["copy"]["medianCpuMBps"]
    size = conversion["inputBytes"] / bridge["mbBytes"]
    pack = bridge["responsePack"]
    python = pack["pythonRe"]
    mb = pack["inputBytes"] / bridge["mbBytes"]
    answer_mb = pack["answerBytes"] / bridge["mbBytes"]
    read_mb = pack["readAnswerHeapPeakBytes"] / bridge["mbBytes"]

    def ms(figure):
        return f"{figure['medianCpuSeconds'] * 1000:.1f} ms"

    def against_python(ours_key, python_key):
        return f"{pack[ours_key]['medianCpuSeconds'] / python[python_key]['medianCpuSeconds']:.2f}×"

    return [
        row(f"convertToWin1250, {size:.0f} MB Czech XML (on a core)", f"{ours:.0f} MB/s",
            f"glibc iconv UTF-8→CP1250: {iconv:.0f} MB/s", f"{ours / iconv:.2f}×"),
        row("", "", f"plain copy (the limit): {copy:.0f} MB/s", f"{ours / copy:.3f}×"),
        row(f"parseResponse, {mb:.0f} MB response pack, ok (on a core)",
            ms(pack["parseResponseOk"]),
            f"Python {python['python']} re, the same fields: {ms(python['parseOk'])}",
            against_python("parseResponseOk", "parseOk")),
        row("parseResponse, only the last item in error", ms(pack["parseResponseLastItemError"]),
            f"Python re: {ms(python['parseLastItemError'])}",
            against_python("parseResponseLastItemError", "parseLastItemError")),
        row("convertFromWin1250 of the answer", ms(pack["convertFromWin1250"]),
            f"Python bytes.decode('cp1250'): {ms(python['decode'])}",
            against_python("convertFromWin1250", "decode")),
        row("heap at the peak of reading the answer (decoding and parseResponse)",
            f"{read_mb:.1f} MB more", f"the answer: {answer_mb:.1f} MB "
            f"(Python, decoding and re: {python['readAnswerPeakBytes'] / bridge['mbBytes']:.1f} MB)",
            f"{(answer_mb + read_mb) / answer_mb:.2f}× the answer with it; parseResponse alone "
            f"{pack['parseResponseHeapPeakBytes']} bytes"),
        *send_rows(bridge["send"], bridge.get("journal")),
    ]


def send_rows(send, journal):
    rows = []
    for name, figures in send["documents"].items():
        what = ("a small invoice" if name == "invoice"
                else f"a {figures['documentBytesUtf8'] / 2**20:.0f} MB Czech document")
        agent, direct, added = figures["throughAgent"], figures["direct"], figures["agentAdded"]
        load = f"load {figures['loadAverage'][0]:.2f}"
        rows.append(row(f"send of {what} through the agent, p50 ({figures['requests']} requests, "
                        f"{load})", f"{agent['p50Ms']:.2f} ms",
                        f"direct POST of the same bytes: {direct['p50Ms']:.2f} ms",
                        f"{agent['p50Ms'] / direct['p50Ms']:.2f}× (agent adds "
                        f"{added['p50Ms']:.2f} ms)"))
        if name == "invoice":
            rows.append(row("send of a small invoice, p99", f"{agent['p99Ms']:.2f} ms",
                            f"direct POST: {direct['p99Ms']:.2f} ms",
                            f"{agent['p99Ms'] / direct['p99Ms']:.2f}× (agent adds "
                            f"{added['p99Ms']:.2f} ms)"))
        else:
            rows.append(row(f"agent time for {what}", f"{figures['agentMBps']:.0f} MB/s",
                            f"{figures['documentBytesUtf8'] / 2**20:.1f} MB in "
                            f"{added['p50Ms']:.1f} ms added at the median",
                            f"the agent's CPU: {figures['agentCpuMs']:.2f} ms a request, "
                            f"{figures['agentCpuMBps']:.0f} MB/s"))
    batch = send.get("batch")
    if batch:
        rows.append(row(f"batch of {batch['documents']} small invoices sent at once to one mServer "
                        f"that imports one at a time (load {batch['loadAverage'][0]:.2f})",
                        f"{batch['agentSeconds']:.2f} s",
                        f"the same posted straight one by one: {batch['directSeconds']:.2f} s",
                        f"the agent adds {batch['agentAddedPerDocumentMs']:.2f} ms a document"))
    if journal:
        rows.append(row("request journal, one send's records (start and result flushed)",
                         f"{journal['medianMs']:.3f} ms",
                         f"99th percentile {journal['p99Ms']:.3f} ms ({journal['sends']} sends)",
                         "not in the send figures: the agent's journal lies in memory there"))
    return rows


def bridge_load(bridge):
    machine = bridge["machine"]
    start = " ".join(f"{value:.2f}" for value in machine.get("loadAverageAtStart", []))
    end = " ".join(f"{value:.2f}" for value in machine["loadAverage"])
    return (f"The bridge's figures (`bench/run_bridge_bench.sh`) ran with a load average of "
            f"{start or 'unknown'} at their start and {end} at their end; their own work is timed "
            "on the core (the thread's CPU time), each piece in turn with its references, so that "
            "what else runs on the machine weighs on all of them alike.")


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--link", required=True)
    parser.add_argument("--bridge", required=True)
    parser.add_argument("--ws", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    link = json.loads(Path(args.link).read_text())
    bridge = json.loads(Path(args.bridge).read_text())
    ws = Path(args.ws).read_text().rstrip()
    lines = [
        "# Benchmarks",
        "",
        "Written by `./dev bench` from one run; every figure is set beside a reference measured",
        "in the same run on the same machine. Native Linux build, optimised, no sanitizers; the",
        "simulators of `tools/sim` on loopback.",
        "",
        f"Machine: {machine()}.",
        "",
        "Commands: `bench/run_link_bench.sh`, `bench/run_bridge_bench.sh`, `bench/run_ws_bench.sh`.",
        "",
        "| figure | agent | reference | ratio / note |",
        "|---|---|---|---|",
        *link_rows(link),
        *bridge_rows(bridge),
        "",
        bridge_load(bridge),
        "",
        "## WebSocket client (`bench/run_ws_bench.sh`)",
        "",
        "```",
        ws,
        "```",
        "",
    ]
    Path(args.out).parent.mkdir(parents=True, exist_ok=True)
    Path(args.out).write_text("\n".join(lines))
    print(f"wrote {args.out}")


if __name__ == "__main__":
    main()
