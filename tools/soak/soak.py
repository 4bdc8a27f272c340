#!/usr/bin/python3
"""The soak: a bounded run of the native agent (ASan + UBSan) with many units against chaotic
simulators, on loopback only. The service restarts, drops links silently, stops reading for a
while and re-sends requests that got no result on a unit's next connection; the mServer is
slow, refuses connections, cuts answers short or answers 500. Then it checks that every request
got a result, that no document was imported twice, that results belong to their documents,
that the agent neither crashed nor made a sanitizer speak, and that its memory stayed flat
after the warm-up. Exit code 0 when every check passed, 1 when one failed, 2 when the run could
not be made.

    ./dev soak                      the full run: 50 units, 20,000 requests in 4 minutes,
                                    figures to docs/reliability.md
    ./dev soak --short              about a minute and a half (a step of ./dev test)
    tools/soak/soak.py --units 10 --requests 2000 --duration 60 --seed 7 --report -
The run's folder (agent output, settings, journal, and soak.json with every observation) is
build/soak/full or build/soak/short unless --folder names another. `--sabotage
lose-result,duplicate,keep-heap` spoils one result, sends one document twice and has the agent
keep 64 KiB more every half second, to show that the checks notice.
"""
import argparse
import asyncio
import json
import shlex
import shutil
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[1]
sys.path[:0] = [str(HERE), str(ROOT / "tools" / "sim")]

import netns  # noqa: E402

FULL = {"units": 50, "requests": 20000, "duration": 240.0, "drain": 30.0}
SHORT = {"units": 50, "requests": 4000, "duration": 60.0, "drain": 20.0}


def kinds(text, allowed):
    chosen = tuple(part for part in text.split(",") if part and part != "none")
    unknown = set(chosen) - set(allowed)
    if unknown:
        raise argparse.ArgumentTypeError(f"unknown: {', '.join(sorted(unknown))}; "
                                         f"choose from {', '.join(allowed)} or none")
    return chosen


def parse(argv):
    from campaign import FAULT_KINDS, SABOTAGES
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--short", action="store_true", help="the short run of ./dev test")
    parser.add_argument("--units", type=int)
    parser.add_argument("--requests", type=int, help="requests in all")
    parser.add_argument("--duration", type=float, help="seconds of load")
    parser.add_argument("--drain", type=float, help="at the end, seconds without any result "
                        "or mServer request before the missing results are given up")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--faults", type=lambda t: kinds(t, FAULT_KINDS), default=FAULT_KINDS,
                        help=f"comma-separated, of {','.join(FAULT_KINDS)}; or none")
    parser.add_argument("--sabotage", type=lambda t: kinds(t, SABOTAGES), default=(),
                        help=f"comma-separated, of {','.join(SABOTAGES)}")
    parser.add_argument("--agent", type=Path, default=ROOT / "build" / "native" / "torvak-agent")
    parser.add_argument("--folder", type=Path, help="the run's folder, emptied first "
                        "(default: build/soak/full or build/soak/short)")
    parser.add_argument("--report", help="the Markdown report; - for none (default: "
                        "docs/reliability.md for a full run in the default folder, else "
                        "reliability.md in the run's folder)")
    parser.add_argument("--host-network", action="store_true",
                        help="stay on the host's loopback (no private network namespace)")
    args = parser.parse_args(argv)
    for name, value in (SHORT if args.short else FULL).items():
        if getattr(args, name) is None:
            setattr(args, name, value)
    if args.report is None:
        the_campaign = not args.folder and not args.short
        args.report = str(ROOT / "docs" / "reliability.md") if the_campaign else None
    args.folder = args.folder or ROOT / "build" / "soak" / ("short" if args.short else "full")
    args.report = args.report or str(args.folder / "reliability.md")
    return args


def main(argv):
    if not netns.inside() and "--host-network" not in argv:
        code = netns.restart_inside([str(Path(__file__).resolve()), *argv])
        if code is not None:
            return code
        print("soak: no private network namespace here (unshare --net --map-root-user "
              "failed); on the host's loopback", file=sys.stderr)
    in_netns = netns.inside()
    if in_netns:
        netns.prepare()
    args = parse(argv)
    if not args.agent.exists():
        print(f"soak: no agent at {args.agent} (cmake --build --preset native)", file=sys.stderr)
        return 2

    from campaign import Campaign, Settings
    import checks
    import figures
    import report

    folder = args.folder.resolve()
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    settings = Settings(agent=args.agent, folder=folder, units=args.units,
                        requests=args.requests, duration=args.duration, seed=args.seed,
                        drain=args.drain, faults=args.faults, sabotage=args.sabotage)
    print(f"soak: {args.units} units, {args.requests:,} requests in {args.duration:.0f} s, "
          f"seed {args.seed}, faults {','.join(args.faults) or 'none'}; in {folder}", flush=True)
    try:
        observations = asyncio.run(Campaign(settings).run())
    except RuntimeError as error:
        print(f"soak: the run could not be made: {error}", file=sys.stderr)
        return 2
    run, verdict = checks.evaluate(observations)
    numbers = figures.all_figures(run)
    (folder / "soak.json").write_text(json.dumps(
        {"verdict": [vars(c) for c in verdict], "figures": numbers, "observations": observations},
        ensure_ascii=False))
    print(report.summary(verdict, numbers, observations), flush=True)

    if args.report != "-":
        command = shlex.join(["./dev", "soak", *argv])
        Path(args.report).write_text(
            report.markdown(verdict, numbers, observations, command, in_netns))
        print(f"soak: report in {args.report}")
    return 0 if all(check.ok for check in verdict) else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
