"""One soak run: the service and mServer simulators on this process's event loop, the native
agent with many units against them, a steady stream of requests, and the faults of the chaos
plan. When the load is over, the faults stop and the run waits for the last results, then ends
the agent with SIGTERM. What happened is returned as plain data for the checks and the report.
"""
import asyncio
import random
import time
from dataclasses import dataclass, field
from pathlib import Path

import chaos
from agent_process import AgentProcess
from documents import document_number, invoice_document
from mserver_sim import MServerSim
from service_sim import ServiceSim

SERVICE_BACKLOG = 4096
APP_PING_INTERVAL = 1.0   # the service's "ping" messages; the agent's read limit is 3 s
RESEND_AFTER = 1.5        # after "auth_ok", before outstanding requests are sent again
DROP_LINGER = 20.0        # a silently dropped connection is cut for good after this
MSERVER_FAULTS = {"slow": 0.04, "cut": 0.015, "status-500": 0.025}
SLOW_RANGE = (0.5, 6.0)   # partly beyond the agent's 4 s import limit
# mServers, each one request at a time like POHODA's; the units share them, two a piece, as
# the units of one office share its POHODA.
MSERVERS = 25
CONNECT_TIMEOUT = 90.0
QUIET_SECONDS = 5.0       # no mServer request for this long: the agent has nothing under way
QUIET_LIMIT = 30.0
# Requests of one unit without a result before the service sends that unit no more (it goes
# to the next unit): a service does not pile work on an agent that has fallen behind, and a
# machine too slow for the rate stretches the load instead of building a backlog.
WINDOW = 20
BUSY_ANSWERED = 3.0       # a unit still answers when a result came within this many seconds
LOAD_STRETCH = 3.0        # the load gives up at this many times its duration
DRAIN_LIMIT = 600.0
SAMPLE_EVERY = 1.0

FAULT_KINDS = ("restart", "drop", "stall", "outage", "mserver")
SABOTAGES = ("lose-result", "duplicate", "keep-heap")
# keep-heap: the agent's heap probe keeps this many bytes more every half second.
KEPT_HEAP_BYTES = 64 * 1024


@dataclass
class Settings:
    agent: Path
    folder: Path
    units: int = 50
    requests: int = 20000
    duration: float = 240.0
    seed: int = 1
    drain: float = 30.0       # seconds without any result or mServer request before giving up
    faults: tuple = FAULT_KINDS
    sabotage: tuple = ()
    test_share: float = 0.05  # of the requests, "test" rather than "send"
    stall_pings: int = chaos.STALL_PINGS


def unit_key(index):
    return f"tv_soak{index:06d}"


@dataclass
class Clock:
    """Seconds since the load started (negative before)."""
    start: float = field(default_factory=time.monotonic)

    def __call__(self, moment=None):
        return (time.monotonic() if moment is None else moment) - self.start


class Campaign:
    def __init__(self, settings):
        self.settings = settings
        self.keys = [unit_key(i) for i in range(settings.units)]
        self.service = ServiceSim({key: (i + 1, f"Jednotka {i + 1}")
                                   for i, key in enumerate(self.keys)}, APP_PING_INTERVAL)
        self.service.resend_after = RESEND_AFTER
        self.service.log_messages = False
        self.mserver = MServerSim()
        self.mserver.record_bodies = False
        self.mserver.fault_seed = settings.seed
        if "mserver" in settings.faults:
            self.mserver.faults = dict(MSERVER_FAULTS)
            self.mserver.slow_range = SLOW_RANGE
        self.agent = AgentProcess(
            settings.agent, settings.folder,
            heap_growth=KEPT_HEAP_BYTES if "keep-heap" in settings.sabotage else 0)
        self.clock = Clock()
        self.plan = chaos.plan(settings.seed, settings.duration, settings.units,
                               [kind for kind in settings.faults if kind in chaos.MEAN_GAPS])
        self.applied = []      # each fault of the plan with what it met
        # (monotonic time, resident KiB, threads, open files, agent's and driver's CPU seconds,
        # heap the agent holds in KiB or None)
        self.samples = []
        self.sabotaged = {}    # what the sabotage did, for the self-checks
        self.harness_errors = []  # exceptions nobody caught on the loop: the run is unsound
        self.posted = 0
        self._tasks = set()
        self._phases = {}

    # ---- the run ----

    async def run(self):
        asyncio.get_running_loop().set_exception_handler(self._harness_error)
        await self.service.start(backlog=SERVICE_BACKLOG)
        await self.mserver.start(count=MSERVERS)
        self.agent.write_settings(self.service.url, self.keys)
        self.agent.start()
        sampler = asyncio.create_task(self._sample())
        try:
            started = time.monotonic()
            await self._wait_connected()
            self._phases["connectSeconds"] = time.monotonic() - started
            self.clock = Clock()
            await asyncio.gather(self._load(), self._chaos())
            self._phases["loadSeconds"] = self.clock()
            await self._drain()
        finally:
            sampler.cancel()
            self._phases["stopAt"] = self.clock()
            await asyncio.to_thread(self.agent.stop)
            for task in list(self._tasks):
                task.cancel()
            await self.service.stop()
            await self.mserver.stop()
        self._phases["totalSeconds"] = self.clock()
        return self.observations()

    async def _wait_connected(self):
        deadline = time.monotonic() + CONNECT_TIMEOUT
        while not all(self.service.live(key) for key in self.keys):
            if time.monotonic() > deadline or not self.agent.running():
                live = sum(1 for key in self.keys if self.service.live(key))
                said = self.agent.stderr_text().strip().splitlines()[:5]
                raise RuntimeError(
                    f"only {live} of {len(self.keys)} units connected within "
                    f"{CONNECT_TIMEOUT:.0f} s; the agent " + (
                        "runs" if self.agent.running() else f"ended with {self.agent.exit_code}")
                    + "".join(f"\n  agent: {line}" for line in said))
            await asyncio.sleep(0.1)

    def _harness_error(self, loop, context):
        error = context.get("exception")
        self.harness_errors.append(f"{context.get('message')}: {error!r}")
        loop.default_exception_handler(context)

    def _background(self, coroutine):
        task = asyncio.create_task(coroutine)
        self._tasks.add(task)
        task.add_done_callback(self._tasks.discard)
        return task

    async def _sample(self):
        while True:
            sample = self.agent.sample()
            if sample:
                self.samples.append((time.monotonic(), *sample, time.process_time(),
                                     self.agent.heap_kib()))
            await asyncio.sleep(SAMPLE_EVERY)

    # ---- the requests ----

    async def _load(self):
        total, rate = self.settings.requests, self.settings.requests / self.settings.duration
        sabotage = self._plan_sabotage()
        number = 0
        while number < total and self.agent.running() \
                and self.clock() < LOAD_STRETCH * self.settings.duration:
            due = min(total, int(self.clock() * rate) + 1)
            while number < due:
                await self._post(number, sabotage)
                number += 1
            await asyncio.sleep(0.02)

    def _plan_sabotage(self):
        """Which request each self-check spoils: one result thrown away, one document sent a
        second time under a requestId of its own."""
        total = self.settings.requests
        plan = {}
        if "lose-result" in self.settings.sabotage:
            plan[total // 3] = "lose-result"
        if "duplicate" in self.settings.sabotage:
            plan[total // 2] = "duplicate"
        return plan

    def request(self, number, force_send=False):
        rng = random.Random(f"request:{self.settings.seed}:{number}")
        unit = rng.randrange(self.settings.units)
        request_id = f"s{self.settings.seed}-{number:06d}"
        port = self.mserver.ports[unit % len(self.mserver.ports)]
        mserver = {"host": "127.0.0.1", "port": port, "username": self.mserver.user,
                   "password": self.mserver.password, "useHttps": False}
        if rng.random() < self.settings.test_share and not force_send:
            return unit, {"type": "test", "requestId": request_id, "mserver": mserver}
        document = f"SOAK-{self.settings.seed}-{number:06d}"
        xml = invoice_document(items=1 + number % 4, document_id=f"AD{number % 1000:03d}",
                               number=document)
        return unit, {"type": "send", "requestId": request_id, "xml": xml, "mserver": mserver}

    async def _post(self, number, sabotage):
        spoil = sabotage.get(number)
        unit, message = self.request(number, force_send=spoil is not None)
        await self._post_to(unit, message)
        if spoil == "lose-result":
            self.service.lose_results.add(message["requestId"])
            self.sabotaged["lostResult"] = message["requestId"]
        elif spoil == "duplicate":
            again = dict(message, requestId=message["requestId"] + "-again")
            await self._post_to(unit, again)
            self.sabotaged["duplicate"] = [message["requestId"], again["requestId"]]

    async def _post_to(self, unit, message):
        """On the unit's live connection, else on the next live one with room in its window;
        while there is none (the service restarting), the stream of requests waits."""
        give_up = LOAD_STRETCH * self.settings.duration
        while self.agent.running() and self.clock() < give_up:
            key = self._live_key(unit, WINDOW)
            if key is not None and self.service.post(key, message):
                self.posted += 1
                return
            await asyncio.sleep(0.05)

    def _live_key(self, unit, window=None):
        for step in range(len(self.keys)):
            key = self.keys[(unit + step) % len(self.keys)]
            if self.service.live(key) and (window is None or
                                           self.service.unanswered(key) < window):
                return key
        return None

    # ---- the faults ----

    def _busy_key(self, unit):
        """The first live unit from `unit` on with a request under way (whose result a broken
        link would lose) that still answers (one that has stopped answering is left as it
        is, to be noticed), else the first live one."""
        now = time.monotonic()
        for step in range(len(self.keys)):
            key = self.keys[(unit + step) % len(self.keys)]
            connection = self.service.live(key)
            if connection and self.service.unanswered(key) and connection.last_result \
                    and now - connection.last_result < BUSY_ANSWERED:
                return key
        return self._live_key(unit)

    async def _chaos(self):
        for fault in self.plan:
            await asyncio.sleep(max(0.0, fault.at - self.clock()))
            if not self.agent.running():
                return
            self.applied.append({**fault.describe(), "applied": await self._apply(fault),
                                 "time": round(self.clock(), 2)})
        # The last stalls and outages end before the drain starts.
        ends = [f["time"] + f["seconds"] for f in self.applied
                if f["kind"] in ("stall", "outage") and f["applied"]]
        await asyncio.sleep(max([0.0, *ends]) - self.clock())

    async def _apply(self, fault):
        if fault.kind == "restart":
            port = self.service.port
            await self.service.stop()
            await asyncio.sleep(fault.seconds)
            await self.service.start(port=port, backlog=SERVICE_BACKLOG)
            return "service restarted"
        if fault.kind == "outage":
            self._background(self.mserver.outage(fault.seconds))
            return "mServer stopped listening"
        key = self._busy_key(fault.unit)
        if key is None:
            return None
        if fault.kind == "drop" and self.service.drop(key, DROP_LINGER):
            return key
        if fault.kind == "stall" and self.service.stall(key, fault.seconds,
                                                        self.settings.stall_pings):
            return key
        return None

    # ---- the end ----

    async def _drain(self):
        """Until every request has a result, or nothing has moved (no result, no mServer
        request) for `drain` seconds."""
        started = moved = time.monotonic()
        seen = None
        while self.service.outstanding() and self.agent.running():
            now = time.monotonic()
            progress = (self.service.results_received, len(self.mserver.requests))
            if progress != seen:
                seen, moved = progress, now
            if now - moved >= self.settings.drain or now - started >= DRAIN_LIMIT:
                break
            await asyncio.sleep(0.5)
        self._phases["drainSeconds"] = time.monotonic() - started
        # Late imports of requests that already have a result (a re-send being worked on).
        limit = time.monotonic() + QUIET_LIMIT
        while time.monotonic() < limit and self.agent.running():
            last = self.mserver.requests[-1]["time"] if self.mserver.requests else 0
            if time.monotonic() - last >= QUIET_SECONDS:
                break
            await asyncio.sleep(0.5)

    def observations(self):
        at = self.clock
        requests = []
        for request in self.service.ledger.values():
            message = request.message
            requests.append({
                "id": request.id, "key": request.key, "type": message["type"],
                "document": document_number(message.get("xml", "")),
                "sends": [(round(at(t), 3), c) for t, c in request.sends],
                "results": [(round(at(t), 3), c, result) for t, c, result in request.results],
            })
        events = [(round(at(t), 3), number, what, data if what != "auth" else None)
                  for t, number, what, data in self.service.events]
        connections = [{"number": c.number, "key": c.key, "authenticated": c.authenticated,
                        "dropped": c.dropped} for c in self.service.connections]
        return {
            "settings": {"agent": str(self.settings.agent),
                         "units": self.settings.units, "requests": self.settings.requests,
                         "duration": self.settings.duration, "seed": self.settings.seed,
                         "drain": self.settings.drain, "faults": list(self.settings.faults),
                         "sabotage": list(self.settings.sabotage),
                         "stallPings": self.settings.stall_pings, "timings": self.agent.timings},
            "phases": self._phases,
            "posted": self.posted,
            "requests": requests,
            "unknownResults": sorted(set(self.service.results) - set(self.service.ledger)),
            "lostOnPurpose": self.service.lost_results,
            "imports": [dict(entry, time=round(at(entry["time"]), 3))
                        for entry in self.mserver.import_log],
            "posts": [{"time": round(at(r["time"]), 3), "path": r["path"],
                       "document": r["document"]} for r in self.mserver.requests],
            "mserverFaults": dict(self.mserver.faults_injected),
            "mservers": len(self.mserver.ports),
            "longestMServerQueue": self.mserver.longest_queue,
            "outages": [(round(at(t), 2), round(s, 2)) for t, s in self.mserver.outages],
            "plan": [fault.describe() for fault in self.plan],
            "applied": self.applied,
            "events": events,
            "connections": connections,
            "samples": [(round(at(t), 2), *rest) for t, *rest in self.samples],
            "sabotaged": self.sabotaged,
            "harnessErrors": self.harness_errors,
            "agent": {"exitCode": self.agent.exit_code, "endedByItself": self.agent.ended_by_itself,
                      "stopSeconds": self.agent.stop_seconds, "stderr": self.agent.stderr_text(),
                      "stdoutLines": self.agent.stdout_lines()},
        }
