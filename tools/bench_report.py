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
        row("resident memory per connected unit", f"{summary['rssPerUnitKib']:.1f} KiB",
            f"agent with 1 unit: {summary['rssBaselineKib'] / 1024:.1f} MiB in all",
            f"{units:,} units: {summary['rssKib'] / 1024:.1f} MiB"),
        row("threads per connected unit", f"{summary['threadsPerUnit']:.2f}",
            f"agent with 1 unit: {summary['threadsBaseline']} threads",
            f"{units:,} units: {summary['threads']} threads"),
        row(f"CPU while idle ({link['run']['idle']['seconds']:.0f} s, service pinging)",
            f"{summary['idleCpuPercentOfCore']:.2f} % of a core",
            "one core", f"{link['run']['idle']['cpuMsPerUnitPerMinute']:.2f} ms per unit per "
            "minute"),
        row("end on SIGINT", f"{summary['shutdownSeconds']:.2f} s, exit code {summary['exitCode']}",
            f"agent with 1 unit: {link['baseline']['shutdown']['seconds'] * 1000:.1f} ms",
            "settings kept" if summary["settingsKept"] else "SETTINGS NOT KEPT"),
    ]


def bridge_rows(bridge):
    conversion = bridge["conversion"]
    ours = conversion["convertToWin1250"]["medianMBps"]
    iconv = conversion["iconv"]["medianMBps"]
    copy = conversion["copy"]["medianMBps"]
    size = conversion["inputBytes"] / bridge["mbBytes"]
    pack = bridge["responsePack"]
    return [
        row(f"convertToWin1250, {size:.0f} MB Czech XML", f"{ours:.0f} MB/s",
            f"glibc iconv UTF-8→CP1250: {iconv:.0f} MB/s", f"{ours / iconv:.2f}×"),
        row("", "", f"plain copy (the limit): {copy:.0f} MB/s", f"{ours / copy:.3f}×"),
        row(f"parseResponse, {pack['inputBytes'] / bridge['mbBytes']:.0f} MB response pack",
            f"{pack['parseResponseOk']['medianSeconds'] * 1000:.0f} ms",
            f"convertFromWin1250 of the same: {pack['convertFromWin1250']['medianSeconds'] * 1000:.0f} ms",
            f"{pack['parseResponseOk']['medianMBps']:.0f} MB/s"),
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
                            f"{added['p50Ms']:.1f} ms added at the median", ""))
    if journal:
        rows.append(row("request journal, one send's records (start and result flushed)",
                         f"{journal['medianMs']:.3f} ms",
                         f"99th percentile {journal['p99Ms']:.3f} ms ({journal['sends']} sends)",
                         "not in the send figures: the agent's journal lies in memory there"))
    return rows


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
