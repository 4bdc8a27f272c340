#!/usr/bin/python3
"""The time the agent adds to one "send" request, end to end on loopback, for a small invoice
and for Czech documents of 1 MB and 20 MB.

The service simulator sends a "send" request to a native agent, which converts the document,
posts it to the mServer simulator, reads the answer and sends its result back; the time runs
at the service simulator from the request's write to the result's arrival. Beside each such
round trip, the same document in Windows-1250, with the same headers, is posted from Python
straight to the same mServer simulator on a fresh connection (the agent, too, connects anew for
every call). Both simulators and the direct client share one event loop and work in turn, so
what the simulators cost is in both figures and the difference is the agent's part: two
WebSocket messages, the JSON, the conversion, its own HTTP exchange and the reading of the answer.

The request is encoded before its time starts, as the service would have it ready: its JSON
escapes < > & as \\u003c \\u003e \\u0026 (as the agent's own writer does, and Go's), and it goes
out as one binary message, which the agent reads as it reads text. The agent's local state
(its request journal) lies on /dev/shm where there is one: the journal's two flushes per send
are a figure of their own (bench/journal_bench), not part of this one.

A batch: 200 small invoices sent at once through the one unit to the mServer simulator, which
carries out one request at a time like POHODA's mServer (the agent keeps them waiting and sends
one at a time), from the first write to the last result; beside it the same 200 documents posted
straight to the simulator one after another. The difference over 200 is what the agent adds per
document in a batch.

usage: bridge_send_bench.py --agent BUILD/torvak-agent [--sizes invoice,1,20] [--batch 200]
                            [--json FILE]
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

MB = 1 << 20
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


def czech_document(size):
    """A received invoice of at least `size` bytes of UTF-8: the simulators' invoice with as
    many Czech item lines as it takes."""
    one_item = len(invoice_document(items=2).encode()) - len(invoice_document(items=1).encode())
    base = len(invoice_document(items=0).encode())
    return invoice_document(items=max(1, -(-(size - base) // one_item)))


# name -> (document, requests, warm-up): fewer rounds for the large ones, whose every round
# costs a second or so of the simulators' Python.
def documents(sizes):
    table = {"invoice": (lambda: invoice_document(), 200, 10),
             "1": (lambda: czech_document(MB), 40, 3),
             "20": (lambda: czech_document(20 * MB), 9, 1)}
    for name in sizes:
        make, requests, warmup = table[name]
        yield name, make(), requests, warmup


def summary(values_ms):
    return {"p50Ms": percentile(values_ms, 0.50), "p99Ms": percentile(values_ms, 0.99),
            "meanMs": sum(values_ms) / len(values_ms), "minMs": min(values_ms),
            "maxMs": max(values_ms)}


def scratch_folder():
    """Where the agent keeps its files: memory, so that the journal's flushes cost nothing."""
    shm = Path("/dev/shm")
    return str(shm) if shm.is_dir() and os.access(shm, os.W_OK) else None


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


def encoded_send(request_id, document, mserver_config):
    text = json.dumps({"type": "send", "requestId": request_id, "xml": document,
                       "mserver": mserver_config}, ensure_ascii=False)
    for plain, escaped in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026")):
        text = text.replace(plain, escaped)
    return text.encode("utf-8")


async def through_agent(service, message, request_id):
    """One "send" of ready bytes; the time from their write to the result's arrival."""
    waiter = asyncio.get_running_loop().create_future()
    service._result_waiters[request_id] = waiter
    connection = service.live(KEY)
    start = time.perf_counter()
    await connection.ws.send(message)
    result = await asyncio.wait_for(waiter, 60)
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


def cpu_seconds(pid):
    """The process's CPU time so far, user and system, its ended threads included, and its minor
    page faults (each a fresh page of memory touched)."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK"), int(fields[7])


async def measure_document(service, mserver, session, document, requests, warmup, pid):
    body = document.replace('encoding="UTF-8"', 'encoding="Windows-1250"', 1).encode("cp1250")
    credentials = base64.b64encode(f"{USER}:{PASSWORD}".encode("utf-8")).decode("ascii")
    headers = {"Content-Type": "text/xml", "Accept": "text/xml",
               "STW-Application": "TORVAK OCR", "STW-Authorization": "Basic " + credentials}
    mserver_config = {"host": "127.0.0.1", "port": mserver.port, "username": USER,
                      "password": PASSWORD, "useHttps": False}
    url = f"http://127.0.0.1:{mserver.port}/xml"
    ids = (f"{service._request_id_prefix}{len(document)}-{n}" for n in range(requests + warmup))
    agent_ms, direct_ms, added_ms = [], [], []
    cpu_at_start = None
    for round_number in range(warmup + requests):
        if round_number == warmup:
            cpu_at_start = cpu_seconds(pid)
        request_id = next(ids)
        message = encoded_send(request_id, document, mserver_config)
        a = await through_agent(service, message, request_id) * 1e3
        d = await direct(session, url, headers, body) * 1e3
        if round_number >= warmup:
            agent_ms.append(a)
            direct_ms.append(d)
            added_ms.append(a - d)
    # The agent's own CPU time, which others' work on the machine hardly changes: the clock
    # figures above count every wait for a core as well.
    cpu_at_end = cpu_seconds(pid)
    cpu_ms = (cpu_at_end[0] - cpu_at_start[0]) * 1e3 / requests
    faults = (cpu_at_end[1] - cpu_at_start[1]) / requests
    # Both ways must have posted the very same bytes.
    posted = {bytes(r["body"]) for r in mserver.requests if r["path"] == "/xml"}
    mserver.requests.clear()
    if posted != {body}:
        raise RuntimeError("the agent posted other bytes than the direct client")
    added_p50 = percentile(added_ms, 0.5)
    document_bytes = len(document.encode("utf-8"))
    return {"requests": requests, "warmup": warmup,
            "documentBytesUtf8": document_bytes, "documentBytesWin1250": len(body),
            "messageBytes": len(message),
            "throughAgent": summary(agent_ms), "direct": summary(direct_ms),
            "agentAdded": summary(added_ms),
            # Beside the median of the paired differences: the difference of the two medians.
            "medianDifferenceMs": percentile(agent_ms, 0.5) - percentile(direct_ms, 0.5),
            # The document's size over the agent's median added time.
            "agentMBps": document_bytes / MB / (added_p50 / 1e3) if added_p50 > 0 else None,
            # The agent's CPU time per request (its threads, user and system, at the kernel's
            # clock-tick resolution over all rounds), and the document's size over it.
            "agentCpuMs": cpu_ms,
            "agentCpuMBps": document_bytes / MB / (cpu_ms / 1e3) if cpu_ms > 0 else None,
            # Fresh pages the agent touched per request: memory it did not use again.
            "agentPageFaults": faults,
            "loadAverage": os.getloadavg()}


async def measure_batch(service, mserver, session, count):
    """`count` small invoices at once through the agent, then one by one straight to the
    mServer; seconds for each way, and the agent's part per document."""
    credentials = base64.b64encode(f"{USER}:{PASSWORD}".encode("utf-8")).decode("ascii")
    headers = {"Content-Type": "text/xml", "Accept": "text/xml",
               "STW-Application": "TORVAK OCR", "STW-Authorization": "Basic " + credentials}
    mserver_config = {"host": "127.0.0.1", "port": mserver.port, "username": USER,
                      "password": PASSWORD, "useHttps": False}
    documents = [invoice_document(items=2, number=f"BATCH-{n}") for n in range(count)]
    ids = [f"{service._request_id_prefix}batch-{n}" for n in range(count)]
    messages = [encoded_send(i, d, mserver_config) for i, d in zip(ids, documents)]
    waiters = []
    for request_id in ids:
        waiter = asyncio.get_running_loop().create_future()
        service._result_waiters[request_id] = waiter
        waiters.append(waiter)
    connection = service.live(KEY)
    start = time.perf_counter()
    for message in messages:
        await connection.ws.send(message)
    results = await asyncio.wait_for(asyncio.gather(*waiters), 600)
    agent_seconds = time.perf_counter() - start
    failed = [r for r in results if not r.get("success")]
    if failed:
        raise RuntimeError(f"{len(failed)} of the batch failed, e.g. {failed[0]}")
    url = f"http://127.0.0.1:{mserver.port}/xml"
    bodies = [d.replace('encoding="UTF-8"', 'encoding="Windows-1250"', 1).encode("cp1250")
              for d in documents]
    start = time.perf_counter()
    for body in bodies:
        await direct(session, url, headers, body)
    direct_seconds = time.perf_counter() - start
    mserver.requests.clear()
    return {"documents": count, "agentSeconds": agent_seconds, "directSeconds": direct_seconds,
            "agentAddedPerDocumentMs": (agent_seconds - direct_seconds) * 1e3 / count,
            "longestMServerQueue": mserver.longest_queue, "loadAverage": os.getloadavg()}


async def measure(args):
    service = await ServiceSim({KEY: UNIT}).start()
    mserver = await MServerSim(USER, PASSWORD).start()
    # A connection of its own for each call, as the agent has.
    session = aiohttp.ClientSession(connector=aiohttp.TCPConnector(force_close=True))
    figures = {}
    with tempfile.TemporaryDirectory(prefix="bridge-send-bench-", dir=scratch_folder()) as folder:
        agent = Agent(args.agent, Path(folder), service.url)
        await agent.start()
        try:
            try:
                await service.wait_live(KEY, timeout=30)
            except TimeoutError:
                raise RuntimeError(f"the agent did not connect:\n{agent.output()}") from None
            for name, document, requests, warmup in documents(args.sizes):
                figures[name] = await measure_document(service, mserver, session, document,
                                                       args.requests or requests,
                                                       warmup if args.warmup is None else args.warmup,
                                                       agent.process.pid)
                report(name, figures[name])
            batch = None
            if args.batch:
                try:
                    batch = await measure_batch(service, mserver, session, args.batch)
                except Exception:
                    print(agent.output()[-3000:], file=sys.stderr)
                    raise
                print(f"batch of {batch['documents']} small invoices at once, one mServer that "
                      f"imports one at a time: through the agent {batch['agentSeconds']:.3f} s, "
                      f"straight one by one {batch['directSeconds']:.3f} s, the agent adds "
                      f"{batch['agentAddedPerDocumentMs']:.2f} ms a document "
                      f"(most at the mServer at once: {batch['longestMServerQueue']})", flush=True)
        finally:
            await session.close()
            await agent.stop()
            await service.stop()
            await mserver.stop()
    return {"stateFolder": scratch_folder() or tempfile.gettempdir(), "documents": figures,
            "batch": batch}


def report(name, figures):
    what = "a small invoice" if name == "invoice" else f"a {name} MB Czech document"
    print(f"send end to end, {what} ({figures['documentBytesUtf8']} B), "
          f"{figures['requests']} requests after {figures['warmup']} warm-up, "
          f"load {figures['loadAverage'][0]:.2f}:", flush=True)
    for key, text in (("throughAgent", "service -> agent -> mServer -> service"),
                      ("direct", "direct POST from Python to the mServer"),
                      ("agentAdded", "paired difference (added by the agent)")):
        f = figures[key]
        print(f"  {text:<44} p50 {f['p50Ms']:8.3f} ms  p99 {f['p99Ms']:8.3f} ms  "
              f"(mean {f['meanMs']:.3f})")
    print(f"  {'p50 through the agent - p50 direct':<44} {figures['medianDifferenceMs']:8.3f} ms")
    if figures["agentMBps"]:
        print(f"  {'agent time as throughput':<44} {figures['agentMBps']:8.0f} MB/s")
    print(f"  {'agent CPU time per request':<44} {figures['agentCpuMs']:8.3f} ms", end="")
    if figures["agentCpuMBps"] and name != "invoice":
        print(f"  ({figures['agentCpuMBps']:.0f} MB/s)", end="")
    print(f", {figures['agentPageFaults']:.0f} page faults")


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--agent", required=True, type=Path)
    parser.add_argument("--sizes", type=lambda text: [s for s in text.split(",") if s],
                        default=["invoice", "1", "20"],
                        help="of invoice, 1 and 20 (MB), comma-separated")
    parser.add_argument("--requests", type=int, help="rounds per document (defaults per size)")
    parser.add_argument("--batch", type=int, default=200,
                        help="small invoices sent at once (0: no batch)")
    parser.add_argument("--warmup", type=int)
    parser.add_argument("--json", type=Path)
    args = parser.parse_args()
    figures = asyncio.run(measure(args))
    if args.json:
        args.json.write_text(json.dumps(figures, indent=2) + "\n")


if __name__ == "__main__":
    main()
