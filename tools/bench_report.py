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
    ours = conversion["convertToWin1250"]["medianMBps"]
    iconv = conversion["iconv"]["medianMBps"]
    copy = conversion["copy"]["medianMBps"]
    size = conversion["inputBytes"] / bridge["mbBytes"]
    pack = bridge["responsePack"]
    send = bridge["send"]
    agent, direct = send["throughAgent"], send["direct"]
    return [
        row(f"convertToWin1250, {size:.0f} MB Czech XML", f"{ours:.0f} MB/s",
            f"glibc iconv UTF-8→CP1250: {iconv:.0f} MB/s", f"{ours / iconv:.2f}×"),
        row("", "", f"plain copy (the limit): {copy:.0f} MB/s", f"{ours / copy:.3f}×"),
        row(f"parseResponse, {pack['inputBytes'] / bridge['mbBytes']:.0f} MB response pack",
            f"{pack['parseResponseOk']['medianSeconds'] * 1000:.0f} ms",
            f"convertFromWin1250 of the same: {pack['convertFromWin1250']['medianSeconds'] * 1000:.0f} ms",
            f"{pack['parseResponseOk']['medianMBps']:.0f} MB/s"),
        row(f"send through the agent, p50 ({send['requests']} requests)",
            f"{agent['p50Ms']:.2f} ms", f"direct POST of the same bytes: {direct['p50Ms']:.2f} ms",
            f"{agent['p50Ms'] / direct['p50Ms']:.2f}× (agent adds {send['agentAdded']['p50Ms']:.2f} ms)"),
        row("send through the agent, p99", f"{agent['p99Ms']:.2f} ms",
            f"direct POST: {direct['p99Ms']:.2f} ms",
            f"{agent['p99Ms'] / direct['p99Ms']:.2f}× (agent adds {send['agentAdded']['p99Ms']:.2f} ms)"),
    ]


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
