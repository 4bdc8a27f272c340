#!/usr/bin/python3
"""The time the agent adds to one "send" request, end to end on loopback.

The service simulator sends a "send" request to a native agent, which converts the document,
posts it to the mServer simulator, reads the answer and sends its result back; the time runs
at the service simulator from the request's write to the result's arrival. Beside each such
round trip, the same document in Windows-1250, with the same headers, is posted from Python
straight to the same mServer simulator on a fresh connection (the agent, too, connects anew for
every call). Both simulators and the direct client share one event loop and work in turn, so
what the simulators cost is in both figures and the difference is the agent's part: two
WebSocket messages, the JSON, the conversion, its own HTTP exchange and the reading of the answer.

usage: bridge_send_bench.py --agent BUILD/torvak-agent [--requests N] [--warmup N] [--json FILE]
"""
import argparse
import asyncio
import base64
import json
import os
import signal
import sys
import tempfile
import time
from pathlib import Path

import aiohttp

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tools" / "sim"))
from documents import invoice_document  # noqa: E402
from mserver_sim import MServerSim  # noqa: E402
from service_sim import ServiceSim  # noqa: E402

KEY = "tv_bench000001"
UNIT = (7, "Benchmark s.r.o.")
USER, PASSWORD = "Účetní", "heslo čtyři"

def percentile(values, q):
    """Linear interpolation between the closest ranks."""
    ordered = sorted(values)
    at = q * (len(ordered) - 1)
    low = int(at)
    high = min(low + 1, len(ordered) - 1)
    return ordered[low] + (ordered[high] - ordered[low]) * (at - low)


def summary(values_ms):
    return {"p50Ms": percentile(values_ms, 0.50), "p99Ms": percentile(values_ms, 0.99),
            "meanMs": sum(values_ms) / len(values_ms), "minMs": min(values_ms),
            "maxMs": max(values_ms)}


class Agent:
    """The native agent with a settings folder of its own that points it at the service."""

    def __init__(self, binary, folder, server_url):
        self.binary = binary
        self.folder = folder
        settings = folder / "appdata" / "TORVAK"
        settings.mkdir(parents=True)
        (settings / "agent-config.json").write_text(json.dumps({
            "serverUrl": server_url,
            "units": [{"apiKey": KEY, "enabled": True}],
            "autoStart": False,
            "showNotify": False,
        }), encoding="utf-8")
        (folder / "home").mkdir()
        (folder / "runtime").mkdir(mode=0o700)
        self.process = None

    async def start(self):
        env = {**os.environ, "APPDATA": str(self.folder / "appdata"),
               "HOME": str(self.folder / "home"), "XDG_RUNTIME_DIR": str(self.folder / "runtime")}
        with open(self.folder / "agent.stdout", "wb") as out, \
                open(self.folder / "agent.stderr", "wb") as err:
            self.process = await asyncio.create_subprocess_exec(
                str(self.binary), env=env, stdin=asyncio.subprocess.DEVNULL, stdout=out,
                stderr=err)

    async def stop(self):
        if self.process and self.process.returncode is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                await asyncio.wait_for(self.process.wait(), 10)
            except asyncio.TimeoutError:
                self.process.kill()
                await self.process.wait()

    def output(self):
        return (self.folder / "agent.stderr").read_text("utf-8", "replace")


async def through_agent(service, mserver_config, document):
    start = time.perf_counter()
    result = await service.request(KEY, {"type": "send", "xml": document,
                                         "mserver": mserver_config}, timeout=30)
    elapsed = time.perf_counter() - start
    if not result.get("success"):
        raise RuntimeError(f"the agent's import failed: {result}")
    return elapsed


async def direct(session, url, headers, body):
    start = time.perf_counter()
    async with session.post(url, data=body, headers=headers) as response:
        answer = await response.read()
    elapsed = time.perf_counter() - start
    if response.status != 200 or b'state="ok"' not in answer:
        raise RuntimeError(f"the direct import failed: {response.status} {answer[:200]}")
    return elapsed


async def measure(args):
    document = invoice_document()
    body = document.replace('encoding="UTF-8"', 'encoding="Windows-1250"', 1).encode("cp1250")
    credentials = base64.b64encode(f"{USER}:{PASSWORD}".encode("utf-8")).decode("ascii")
    headers = {"Content-Type": "text/xml", "Accept": "text/xml",
               "STW-Application": "TORVAK OCR", "STW-Authorization": "Basic " + credentials}

    service = await ServiceSim({KEY: UNIT}).start()
    mserver = await MServerSim(USER, PASSWORD).start()
    mserver_config = {"host": "127.0.0.1", "port": mserver.port, "username": USER,
                      "password": PASSWORD, "useHttps": False}
    url = f"http://127.0.0.1:{mserver.port}/xml"
    # A connection of its own for each call, as the agent has.
    session = aiohttp.ClientSession(connector=aiohttp.TCPConnector(force_close=True))
    with tempfile.TemporaryDirectory(prefix="bridge-send-bench-") as folder:
        agent = Agent(args.agent, Path(folder), service.url)
        await agent.start()
        try:
            try:
                await service.wait_live(KEY, timeout=30)
            except TimeoutError:
                raise RuntimeError(f"the agent did not connect:\n{agent.output()}") from None
            for _ in range(args.warmup):
                await through_agent(service, mserver_config, document)
                await direct(session, url, headers, body)
            agent_ms, direct_ms, added_ms = [], [], []
            for _ in range(args.requests):
                a = await through_agent(service, mserver_config, document) * 1e3
                d = await direct(session, url, headers, body) * 1e3
                agent_ms.append(a)
                direct_ms.append(d)
                added_ms.append(a - d)
        finally:
            await session.close()
            await agent.stop()
            await service.stop()
            await mserver.stop()

    # Both ways must have posted the very same bytes.
    posted = {bytes(r["body"]) for r in mserver.requests if r["path"] == "/xml"}
    if posted != {body}:
        raise RuntimeError("the agent posted other bytes than the direct client")
    return {"requests": args.requests, "warmup": args.warmup,
            "documentBytesUtf8": len(document.encode("utf-8")), "documentBytesWin1250": len(body),
            "throughAgent": summary(agent_ms), "direct": summary(direct_ms),
            "agentAdded": summary(added_ms),
            # Beside the median of the paired differences: the difference of the two medians.
            "medianDifferenceMs": percentile(agent_ms, 0.5) - percentile(direct_ms, 0.5)}


def report(figures):
    print(f"send end to end, {figures['requests']} requests after {figures['warmup']} warm-up, "
          f"a {figures['documentBytesUtf8']} B invoice:")
    for name, what in (("throughAgent", "service -> agent -> mServer -> service"),
                       ("direct", "direct POST from Python to the mServer"),
                       ("agentAdded", "paired difference (added by the agent)")):
        f = figures[name]
        print(f"  {what:<44} p50 {f['p50Ms']:7.3f} ms  p99 {f['p99Ms']:7.3f} ms  "
              f"(mean {f['meanMs']:.3f})")
    print(f"  {'p50 through the agent - p50 direct':<44} {figures['medianDifferenceMs']:7.3f} ms")


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--agent", required=True, type=Path)
    parser.add_argument("--requests", type=int, default=200)
    parser.add_argument("--warmup", type=int, default=10)
    parser.add_argument("--json", type=Path)
    args = parser.parse_args()
    figures = asyncio.run(measure(args))
    report(figures)
    if args.json:
        args.json.write_text(json.dumps(figures, indent=2) + "\n")


if __name__ == "__main__":
    main()
