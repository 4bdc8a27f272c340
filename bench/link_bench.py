#!/usr/bin/python3
"""The link benchmark: the native agent holding many units against the service simulator.

One run, all on loopback, the simulator (tools/sim/service_sim.py) in this process:
  1. connect: the time until every unit is authenticated, seen from the simulator, for the
     agent (from its start) and, as the reference, for a plain Python websockets client that
     opens and authenticates the same connections at once (in a process of its own, timed from
     its first attempt); both and their ratio. Also the agent's own view (its "[stav]" line
     counting all units connected), the time until every unit has answered an application
     "ping" sent once all were authenticated, and the simulator's CPU time in each phase, which
     shows when the simulator itself was what limited the pace.
  1b. auth_ok to pong: the simulator sends a "ping" right behind every "auth_ok"; the seconds
     from each unit's "auth_ok" to its pong, the last (and median) of all units, for the agent
     and for the reference client (which answers that ping as soon as it reads it).
  2. memory and threads: VmRSS and Threads of the agent (/proc/PID/status) with all connected,
     against a baseline agent with one unit in the same run: (X_N - X_1) / (N - 1) per unit.
  3. idle: the agent's CPU time (utime + stime of /proc/PID/stat) over the idle period with all
     connected, the simulator's application ping (every 20 s) on as in production; as % of one
     core and per unit, with the context switches of all its threads and any reconnection;
     as the reference, the reference client's CPU time while it holds its connections for as
     long in the same way (an event loop: ping frames every 25 s, each "ping" answered).
  3b. reconnection: the simulator cuts every connection (twice by default): the time until all
     are back, and the threads and memory before and after each round, where a leak per
     connection would show.
  4. shutdown: SIGINT, the time until the agent has ended, its exit code (must be 0), and that
     the settings file still holds every unit.

Run through bench/run_link_bench.sh, which builds the agent; by hand:
    bench/link_bench.py --agent build/bench/torvak-agent [--units N] [--idle-seconds S]
                        [--reconnect-rounds R] [--backlog B] [--json PATH]
Each agent gets APPDATA, HOME and XDG_RUNTIME_DIR in a temporary folder of its own.
The soft open-file limit is raised (within the hard limit) so that the simulator, the
reference client and the agent can each hold every connection; the report says when it cannot.
"""
import argparse
import asyncio
import json
import os
import platform
import resource
import signal
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tools" / "sim"))

import websockets  # noqa: E402

from service_sim import ServiceSim  # noqa: E402

VERSION = "1.5.0"
USER_AGENT = f"TORVAK-Agent/{VERSION}"
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
SETTLE_SECONDS = 2.0  # after all are connected, before memory and threads are read


def unit_key(number):
    return f"tv_bench{number:06d}"


# ---- the open-file limit ----

def raise_open_file_limit(needed):
    """Raises the soft limit towards `needed`, within the hard limit; children inherit it."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    target = needed if hard == resource.RLIM_INFINITY else min(needed, hard)
    if soft != resource.RLIM_INFINITY and soft < target:
        resource.setrlimit(resource.RLIMIT_NOFILE, (target, hard))
    now, _ = resource.getrlimit(resource.RLIMIT_NOFILE)
    enough = now == resource.RLIM_INFINITY or now >= needed
    return {"softBefore": soft, "soft": now, "hard": hard, "needed": needed, "enough": enough}


def listen_overflows():
    """The kernel's count of connections dropped for a full accept queue (all of the host)."""
    with open("/proc/net/netstat") as netstat:
        lines = netstat.read().splitlines()
    for names, values in zip(lines[::2], lines[1::2]):
        if names.startswith("TcpExt:"):
            return int(dict(zip(names.split()[1:], values.split()[1:]))["ListenOverflows"])
    return None


def somaxconn():
    with open("/proc/sys/net/core/somaxconn") as value:
        return int(value.read())


# ---- the simulator, with the moments the benchmark needs ----

class Phase:
    """Which keys are expected to authenticate, and when the simulator saw them do so."""

    def __init__(self, keys):
        self.keys = set(keys)
        self.first_connect = None
        self.authenticated = {}  # key -> monotonic time of its first "auth_ok"
        self.all_done = asyncio.Event()
        # A "ping" right behind each "auth_ok", as a service may send at once: when its pong
        # came (the first pong of the connection, as pongs come in the order of the pings).
        self.first_pong = {}
        self.all_first_pongs = asyncio.Event()
        # Every "ping" sent and pong received per key, to tell which ping a pong answers.
        self.pings_sent = {}
        self.pongs = {}
        # The answers to one "ping" per key sent once all were authenticated: key -> the number
        # of the pong that answers it.
        self.awaited = {}
        self.answered = {}
        self.all_answered = asyncio.Event()

    @property
    def last_auth(self):
        return max(self.authenticated.values()) if self.authenticated else None

    def auth_to_pong(self):
        """The seconds from each unit's "auth_ok" to its first pong, sorted."""
        return sorted(self.first_pong[key] - self.authenticated[key] for key in self.first_pong)

    def pinged(self, key):
        self.pings_sent[key] = self.pings_sent.get(key, 0) + 1
        return self.pings_sent[key]

    def ponged(self, key, at):
        count = self.pongs[key] = self.pongs.get(key, 0) + 1
        if count == 1 and key in self.authenticated:
            self.first_pong.setdefault(key, at)
            if len(self.first_pong) == len(self.keys):
                self.all_first_pongs.set()
        if self.awaited.get(key) == count:
            self.answered.setdefault(key, at)
            if len(self.answered) == len(self.keys):
                self.all_answered.set()


class BenchSim(ServiceSim):
    phase = None

    async def _serve(self, ws, path=None):
        if self.phase and self.phase.first_connect is None:
            self.phase.first_connect = time.monotonic()
        return await super()._serve(ws, path)

    async def _authenticate(self, connection):
        accepted = await super()._authenticate(connection)
        phase = self.phase
        if accepted and phase and connection.key in phase.keys:
            phase.authenticated.setdefault(connection.key, time.monotonic())
            if len(phase.authenticated) == len(phase.keys):
                phase.all_done.set()
            await self._ping(connection, phase)
        return accepted

    async def _ping(self, connection, phase):
        if phase is not None and connection.key in phase.keys:
            phase.pinged(connection.key)
        await connection.ws.send(json.dumps({"type": "ping"}))

    async def _keep_alive(self, connection):
        # The simulator's own pings, counted like the benchmark's.
        while True:
            await asyncio.sleep(self.app_ping_interval)
            await self._ping(connection, self.phase)

    def _log(self, connection, what, data=None):
        super()._log(connection, what, data)
        phase = self.phase
        if (phase and what == "message" and isinstance(data, dict)
                and data.get("type") == "pong" and connection.key in phase.keys):
            phase.ponged(connection.key, time.monotonic())

    async def ping_everyone(self, phase):
        """An application "ping" on every key's live connection; the answers go to `phase`."""
        live = {c.key: c for c in self.connections if c.authenticated and not c.closed.is_set()}
        for key in phase.keys:
            phase.awaited[key] = phase.pings_sent.get(key, 0) + 1
            await self._ping(live[key], phase)

    def live_keys(self):
        return {c.key for c in self.connections if c.authenticated and not c.closed.is_set()}

    def cut_everyone(self):
        """Ends every open connection without a close frame, as a dropped network would."""
        for connection in self.connections:
            if not connection.closed.is_set():
                connection.ws.transport.abort()

    def open_connections(self):
        return sum(1 for c in self.connections if not c.closed.is_set())


async def wait_event(event, timeout, alive, failure):
    """Until the event is set; ends the benchmark with failure() at the timeout or as soon as
    the process that should set it has ended."""
    deadline = time.monotonic() + timeout
    while not event.is_set():
        if not alive():
            raise SystemExit(f"{failure()}, and the client process has ended")
        if time.monotonic() > deadline:
            raise SystemExit(f"{failure()} after {timeout:.0f} s")
        try:
            await asyncio.wait_for(event.wait(), 0.2)
        except asyncio.TimeoutError:
            pass


async def wait_phase(phase, timeout, what, alive):
    await wait_event(phase.all_done, timeout, alive,
                     lambda: f"{what}: {len(phase.authenticated)} of {len(phase.keys)} units "
                             f"authenticated")


async def wait_first_pongs(phase, timeout, what, alive):
    """Until every unit has answered the ping sent right behind its "auth_ok"; the figures of
    the seconds between the two."""
    await wait_event(phase.all_first_pongs, timeout, alive,
                     lambda: f"{what}: {len(phase.first_pong)} of {len(phase.keys)} units "
                             f"answered the ping behind their auth_ok")
    delays = phase.auth_to_pong()
    return {"lastSeconds": delays[-1], "medianSeconds": delays[len(delays) // 2],
            "p90Seconds": delays[int(len(delays) * 0.9)]}


async def wait_until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise SystemExit(f"gave up waiting: {what}")
        await asyncio.sleep(0.05)


# ---- the reference: plain Python websockets, in a process of its own ----

async def reference_client_main():
    """Reads {"url", "keys"} from standard input, says "ready", waits for "go", opens and
    authenticates every key at once, says "done", then holds every connection as the agent
    does (ping frames every 25 s, each "ping" answered) and closes everything on "close"."""
    loop = asyncio.get_running_loop()
    job = json.loads(await loop.run_in_executor(None, sys.stdin.readline))
    print("ready", flush=True)
    await loop.run_in_executor(None, sys.stdin.readline)

    async def one(key):
        ws = await websockets.connect(job["url"], user_agent_header=USER_AGENT, compression=None,
                                      open_timeout=30, ping_interval=25, ping_timeout=None,
                                      max_size=None)
        await ws.send(json.dumps({"type": "auth", "apiKey": key, "version": VERSION,
                                  "os": "windows/amd64"}))
        answer = json.loads(await asyncio.wait_for(ws.recv(), 30))
        if answer.get("type") != "auth_ok":
            raise RuntimeError(f"{key}: {answer}")
        # The service pings right behind "auth_ok": answered as the agent does.
        ping = json.loads(await asyncio.wait_for(ws.recv(), 30))
        if ping.get("type") == "ping":
            await ws.send(json.dumps({"type": "pong"}))
        return ws

    async def answer_pings(ws):
        try:
            async for raw in ws:
                if json.loads(raw).get("type") == "ping":
                    await ws.send(json.dumps({"type": "pong"}))
        except websockets.ConnectionClosed:
            pass

    started = time.monotonic()
    connections = await asyncio.gather(*(one(key) for key in job["keys"]))
    print(json.dumps({"seconds": time.monotonic() - started}), flush=True)
    readers = [asyncio.create_task(answer_pings(ws)) for ws in connections]
    await loop.run_in_executor(None, sys.stdin.readline)
    await asyncio.gather(*(ws.close() for ws in connections))
    await asyncio.gather(*readers)


async def run_reference(sim, keys, timeout, idle_seconds):
    child = await asyncio.create_subprocess_exec(
        sys.executable, __file__, "--reference-client", stdin=subprocess.PIPE,
        stdout=subprocess.PIPE)
    child.stdin.write((json.dumps({"url": sim.url, "keys": keys}) + "\n").encode())
    await child.stdin.drain()
    if (await child.stdout.readline()).strip() != b"ready":
        raise SystemExit("the reference client did not start")

    phase = sim.phase = Phase(keys)
    cpu_before = time.process_time()
    overflows = listen_overflows()
    started = time.monotonic()
    child.stdin.write(b"go\n")
    await child.stdin.drain()
    await wait_phase(phase, timeout, "reference client", lambda: child.returncode is None)
    sim_cpu = time.process_time() - cpu_before
    auth_to_pong = await wait_first_pongs(phase, timeout, "reference client",
                                          lambda: child.returncode is None)
    overflows = listen_overflows() - overflows
    own = json.loads(await child.stdout.readline())
    sim.phase = None
    # Idle as the agent will be, with the simulator's pings on: what an event loop costs.
    await asyncio.sleep(SETTLE_SECONDS)
    idle_cpu = cpu_seconds(child.pid)
    idle_started = time.monotonic()
    await asyncio.sleep(idle_seconds)
    idle_cpu = cpu_seconds(child.pid) - idle_cpu
    idle_elapsed = time.monotonic() - idle_started
    child.stdin.write(b"close\n")
    await child.stdin.drain()
    await child.wait()
    await wait_until(lambda: sim.open_connections() == 0, 30, "reference connections closed")
    return {
        "seconds": phase.last_auth - started,
        "clientOwnSeconds": own["seconds"],
        "authToPong": auth_to_pong,
        "idle": {"seconds": idle_elapsed, "cpuSeconds": idle_cpu,
                 "cpuPercentOfCore": 100 * idle_cpu / idle_elapsed},
        "simCpuSeconds": sim_cpu,
        "listenOverflows": overflows,
    }


# ---- the agent ----

def read_status(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            name, _, value = line.partition(":")
            fields[name] = value.split()
    return {
        "rssKib": int(fields["VmRSS"][0]),
        "hwmKib": int(fields["VmHWM"][0]),
        "vmSizeKib": int(fields["VmSize"][0]),
        "threads": int(fields["Threads"][0]),
    }


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        # The command name may hold spaces and parentheses: count fields after the last ")".
        fields = stat.read().rpartition(")")[2].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS  # utime, stime


def context_switches(pid):
    """Voluntary and involuntary switches summed over the live threads."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/status") as status:
                for line in status:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        total += int(line.split()[1])
        except FileNotFoundError:
            pass  # the thread ended meanwhile
    return total


class Agent:
    """One native agent with settings of its own (APPDATA, HOME, XDG_RUNTIME_DIR in a temp
    folder) and its "[stav]" lines collected with their times."""

    def __init__(self, exe, folder, url, keys):
        self.exe = exe
        self.keys = keys
        folder = Path(folder)
        self.settings_dir = folder / "appdata" / "TORVAK"
        self.settings_dir.mkdir(parents=True)
        (folder / "home").mkdir()
        (folder / "runtime").mkdir(mode=0o700)
        self.settings_file = self.settings_dir / "agent-config.json"
        self.settings_file.write_text(json.dumps({
            "serverUrl": url,
            "units": [{"apiKey": key, "enabled": True} for key in keys],
            "autoStart": False,
            "showNotify": False,
        }, indent=2))
        self.env = {**os.environ, "APPDATA": str(folder / "appdata"),
                    "HOME": str(folder / "home"), "XDG_RUNTIME_DIR": str(folder / "runtime")}
        self.status_lines = []  # (monotonic time, text)
        self.all_connected_seen = threading.Event()
        self.all_connected_at = None
        self.process = None

    def start(self):
        self.process = subprocess.Popen([str(self.exe)], stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                        env=self.env)
        threading.Thread(target=self._read_stderr, daemon=True).start()

    def _read_stderr(self):
        everyone = f"{len(self.keys)}/{len(self.keys)}"
        for raw in self.process.stderr:
            text = raw.decode(errors="replace").rstrip("\n")
            now = time.monotonic()
            self.status_lines.append((now, text))
            # "Připojeno: N/N jednotek" for many units; the unit's name for a single one.
            if text.startswith("[stav]") and self.all_connected_at is None and (
                    everyone + " jednotek" in text or
                    (len(self.keys) == 1 and "Připojeno:" in text)):
                self.all_connected_at = now
                self.all_connected_seen.set()

    async def wait_own_view(self, timeout):
        loop = asyncio.get_running_loop()
        if not await loop.run_in_executor(None, self.all_connected_seen.wait, timeout):
            raise SystemExit("the agent never reported every unit connected")

    async def stop(self, timeout=60):
        """SIGINT; (seconds until it ended, exit code)."""
        started = time.monotonic()
        self.process.send_signal(signal.SIGINT)
        loop = asyncio.get_running_loop()
        try:
            code = await loop.run_in_executor(None, self.process.wait, timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            return {"seconds": None, "exitCode": None, "killed": True}
        return {"seconds": time.monotonic() - started, "exitCode": code, "killed": False}

    def alive(self):
        return self.process.poll() is None

    def kill(self):
        if self.process and self.process.poll() is None:
            self.process.kill()
            self.process.wait()

    def check_settings(self):
        settings = json.loads(self.settings_file.read_text())
        units = settings.get("units", [])
        stored = [unit.get("apiKey") for unit in units]
        leftovers = [p.name for p in self.settings_dir.iterdir() if p.name != "agent-config.json"]
        return {
            "unitsInFile": len(units),
            "allKeysKept": stored == self.keys,
            "allEnabled": all(unit.get("enabled") is True for unit in units),
            "unitIdsRecorded": sum(1 for unit in units if unit.get("unitId")),
            "serverUrlKept": settings.get("serverUrl"),
            "otherFilesInFolder": leftovers,
        }


async def run_baseline(sim, exe, folder, key, timeout):
    agent = Agent(exe, folder, sim.url, [key])
    phase = sim.phase = Phase([key])
    try:
        agent.start()
        await wait_phase(phase, timeout, "baseline agent", agent.alive)
        await agent.wait_own_view(timeout)
        await asyncio.sleep(SETTLE_SECONDS)
        status = read_status(agent.process.pid)
        stopped = await agent.stop()
    finally:
        agent.kill()
        sim.phase = None
    return {**status, "shutdown": stopped}


async def wait_answering(sim, phase, timeout, alive):
    """Pings every unit once all are authenticated and waits for every answer."""
    await sim.ping_everyone(phase)
    await wait_event(phase.all_answered, timeout, alive,
                     lambda: f"only {len(phase.answered)} units answered a ping")


async def reconnect_round(sim, agent, keys, timeout):
    """The simulator cuts every connection; the agent must come back with the same threads and
    memory as before (a leak per connection would show here, not while idle)."""
    pid = agent.process.pid
    before = read_status(pid)
    phase = sim.phase = Phase(keys)
    overflows = listen_overflows()
    started = time.monotonic()
    sim.cut_everyone()
    await wait_phase(phase, timeout, "reconnection", agent.alive)
    overflows = listen_overflows() - overflows
    auth_to_pong = await wait_first_pongs(phase, timeout, "reconnection", agent.alive)
    await wait_answering(sim, phase, timeout, agent.alive)
    answering = max(phase.answered.values()) - started
    await asyncio.sleep(SETTLE_SECONDS)
    after = read_status(pid)
    return {
        "seconds": phase.last_auth - started,
        "answeringSeconds": answering,
        "authToPongLastSeconds": auth_to_pong["lastSeconds"],
        "threadsBefore": before["threads"],
        "threadsAfter": after["threads"],
        "rssBeforeKib": before["rssKib"],
        "rssAfterKib": after["rssKib"],
        "listenOverflows": overflows,
    }


async def run_agent(sim, exe, folder, keys, idle_seconds, timeout, reconnect_rounds):
    agent = Agent(exe, folder, sim.url, keys)
    phase = sim.phase = Phase(keys)
    figures = {}
    try:
        cpu_before = time.process_time()
        overflows = listen_overflows()
        started = time.monotonic()
        agent.start()
        pid = agent.process.pid
        await wait_phase(phase, timeout, "agent", agent.alive)
        sim_cpu = time.process_time() - cpu_before
        overflows = listen_overflows() - overflows
        figures["authToPong"] = await wait_first_pongs(phase, timeout, "agent", agent.alive)
        await agent.wait_own_view(timeout)
        await wait_answering(sim, phase, timeout, agent.alive)
        figures["connect"] = {
            "seconds": phase.last_auth - started,
            "fromFirstConnectSeconds": phase.last_auth - phase.first_connect,
            "firstConnectSeconds": phase.first_connect - started,
            "ownViewSeconds": agent.all_connected_at - started,
            "answeringSeconds": max(phase.answered.values()) - started,
            "agentCpuSeconds": cpu_seconds(pid),
            "simCpuSeconds": sim_cpu,
            "listenOverflows": overflows,
        }
        await asyncio.sleep(SETTLE_SECONDS)
        figures["connected"] = read_status(pid)
        figures["idle"] = await idle(sim, agent, keys, idle_seconds)
        figures["afterIdle"] = read_status(pid)
        figures["reconnect"] = [await reconnect_round(sim, agent, keys, timeout)
                                for _ in range(reconnect_rounds)]
        figures["shutdown"] = await agent.stop()
        figures["settings"] = agent.check_settings()
        figures["statusLines"] = len(agent.status_lines)
    finally:
        agent.kill()
        sim.phase = None
    return figures


async def idle(sim, agent, keys, seconds):
    """CPU and wakeups of the agent while nothing happens but the pings of both sides."""
    pid = agent.process.pid
    connections_before = len(sim.connections)
    windows = []
    started = time.monotonic()
    cpu_start = cpu_seconds(pid)
    switches_start = context_switches(pid)
    window_start, window_cpu = started, cpu_start
    while (left := started + seconds - time.monotonic()) > 0:
        await asyncio.sleep(min(10.0, left))
        now, cpu = time.monotonic(), cpu_seconds(pid)
        windows.append(round(100 * (cpu - window_cpu) / (now - window_start), 2))
        window_start, window_cpu = now, cpu
    elapsed = time.monotonic() - started
    cpu = cpu_seconds(pid) - cpu_start
    switches = context_switches(pid) - switches_start
    pongs = sum(1 for at, _, what, data in sim.events
                if at >= started and what == "message" and isinstance(data, dict)
                and data.get("type") == "pong")
    return {
        "seconds": elapsed,
        "cpuSeconds": cpu,
        "cpuPercentOfCore": 100 * cpu / elapsed,
        "cpuPercentOfCorePerUnit": 100 * cpu / elapsed / len(keys),
        "cpuMsPerUnitPerMinute": 1000 * cpu / len(keys) * 60 / elapsed,
        "cpuPercentPer10s": windows,
        "contextSwitches": switches,
        "contextSwitchesPerSecond": switches / elapsed,
        "pongsReceived": pongs,
        "newConnections": len(sim.connections) - connections_before,
        "unitsLiveAfter": len(set(keys) & sim.live_keys()),
    }


# ---- the whole run ----

def per_unit(many, one, units):
    return (many - one) / (units - 1) if units > 1 else None


async def bench(args):
    keys = [unit_key(n) for n in range(1, args.units + 1)]
    units = {key: (n, f"Jednotka {n}") for n, key in enumerate(keys, 1)}
    # The simulator holds every connection, the reference client or the agent as many again.
    nofile = raise_open_file_limit(args.units + 256)
    if not nofile["enough"]:
        print(f"warning: the open-file limit {nofile['soft']} (hard {nofile['hard']}) is below "
              f"the {nofile['needed']} needed", file=sys.stderr)
    timeout = max(60.0, args.units * 0.1)
    sim = BenchSim(units)
    await sim.start(backlog=args.backlog)
    result = {
        "units": args.units,
        "agent": str(args.agent),
        "host": {"cpus": os.cpu_count(), "kernel": platform.release(),
                 "python": platform.python_version(), "websockets": websockets.__version__,
                 "loadavgAtStart": os.getloadavg()},
        "openFileLimit": nofile,
        # The kernel caps the listen backlog at somaxconn.
        "simBacklog": min(args.backlog, somaxconn()),
    }
    try:
        with tempfile.TemporaryDirectory(prefix="link-bench-") as temp:
            result["reference"] = await run_reference(sim, keys, timeout, args.idle_seconds)
            result["baseline"] = await run_baseline(sim, args.agent, Path(temp) / "one", keys[0],
                                                    timeout)
            await wait_until(lambda: sim.open_connections() == 0, 30, "baseline closed")
            result["run"] = await run_agent(sim, args.agent, Path(temp) / "many", keys,
                                            args.idle_seconds, timeout, args.reconnect_rounds)
    finally:
        await sim.stop()
    run, base = result["run"], result["baseline"]
    result["summary"] = {
        "connectSeconds": run["connect"]["seconds"],
        "referenceConnectSeconds": result["reference"]["seconds"],
        "connectRatio": run["connect"]["seconds"] / result["reference"]["seconds"],
        "connectRatioFromFirstConnect":
            run["connect"]["fromFirstConnectSeconds"] / result["reference"]["seconds"],
        "answeringSeconds": run["connect"]["answeringSeconds"],
        "authToPongLastSeconds": run["authToPong"]["lastSeconds"],
        "referenceAuthToPongLastSeconds": result["reference"]["authToPong"]["lastSeconds"],
        "rssKib": run["connected"]["rssKib"],
        "rssBaselineKib": base["rssKib"],
        "rssPerUnitKib": per_unit(run["connected"]["rssKib"], base["rssKib"], args.units),
        "threads": run["connected"]["threads"],
        "threadsBaseline": base["threads"],
        "threadsPerUnit": per_unit(run["connected"]["threads"], base["threads"], args.units),
        "rssAfterIdleKib": run["afterIdle"]["rssKib"],
        "idleCpuPercentOfCore": run["idle"]["cpuPercentOfCore"],
        "referenceIdleCpuPercentOfCore": result["reference"]["idle"]["cpuPercentOfCore"],
        "idleCpuPercentOfCorePerUnit": run["idle"]["cpuPercentOfCorePerUnit"],
        "reconnectSeconds": [r["seconds"] for r in run["reconnect"]],
        "reconnectAnsweringSeconds": [r["answeringSeconds"] for r in run["reconnect"]],
        "reconnectAuthToPongLastSeconds": [r["authToPongLastSeconds"] for r in run["reconnect"]],
        "reconnectThreadsDelta": [r["threadsAfter"] - r["threadsBefore"] for r in run["reconnect"]],
        "reconnectRssDeltaKib": [r["rssAfterKib"] - r["rssBeforeKib"] for r in run["reconnect"]],
        "shutdownSeconds": run["shutdown"]["seconds"],
        "exitCode": run["shutdown"]["exitCode"],
        "settingsKept": run["settings"]["allKeysKept"] and run["settings"]["allEnabled"],
    }
    return result


def report(result):
    s, run, ref = result["summary"], result["run"], result["reference"]
    n = result["units"]
    nofile = result["openFileLimit"]
    lines = [f"link benchmark: {n} units, loopback, {result['host']['cpus']} CPUs, "
             f"load at start {result['host']['loadavgAtStart'][0]:.2f}, "
             f"simulator backlog {result['simBacklog']}"]
    if not nofile["enough"]:
        lines.append(f"  WARNING: open-file soft limit {nofile['soft']} (hard {nofile['hard']}) "
                     f"is below the {nofile['needed']} needed")
    elif nofile["soft"] != nofile["softBefore"]:
        lines.append(f"  open-file soft limit raised {nofile['softBefore']} -> {nofile['soft']}")
    c = run["connect"]
    lines += [
        "connect (all authenticated, simulator's view)",
        f"  agent        {c['seconds']:8.3f} s from start (first connection at "
        f"{c['firstConnectSeconds']:.3f} s; own view {c['ownViewSeconds']:.3f} s)",
        f"               agent CPU {c['agentCpuSeconds']:.2f} s, simulator CPU "
        f"{c['simCpuSeconds']:.2f} s, listen overflows {c['listenOverflows']}",
        f"  answering    {c['answeringSeconds']:8.3f} s from start, every unit has answered "
        f"a ping sent once all were authenticated",
        f"  reference    {ref['seconds']:8.3f} s (Python websockets, concurrent); "
        f"simulator CPU {ref['simCpuSeconds']:.2f} s, listen overflows {ref['listenOverflows']}",
        f"  auth_ok to the first pong (a ping right behind each auth_ok), the last of {n}: "
        f"agent {run['authToPong']['lastSeconds']:.3f} s (median "
        f"{run['authToPong']['medianSeconds']:.3f} s), reference "
        f"{ref['authToPong']['lastSeconds']:.3f} s (median "
        f"{ref['authToPong']['medianSeconds']:.3f} s)",
        f"  ratio        {s['connectRatio']:8.2f} (agent / reference; "
        f"{s['connectRatioFromFirstConnect']:.2f} from the agent's first connection)",
        "memory and threads (all connected)",
        f"  RSS          {s['rssKib'] / 1024:8.1f} MiB, "
        f"1 unit {s['rssBaselineKib'] / 1024:.1f} MiB, per unit {s['rssPerUnitKib']:.1f} KiB",
        f"  threads      {s['threads']:8d}, 1 unit {s['threadsBaseline']}, "
        f"per unit {s['threadsPerUnit']:.3f}",
        f"  after idle   RSS {run['afterIdle']['rssKib'] / 1024:.1f} MiB, "
        f"threads {run['afterIdle']['threads']}",
    ]
    i = run["idle"]
    lines += [
        f"idle {i['seconds']:.0f} s",
        f"  CPU          {i['cpuSeconds']:.2f} s = {i['cpuPercentOfCore']:.3f} % of a core, "
        f"{i['cpuPercentOfCorePerUnit'] * 1000:.3f} m% per unit "
        f"({i['cpuMsPerUnitPerMinute']:.3f} ms per unit per minute)",
        f"  per 10 s     {i['cpuPercentPer10s']} % of a core",
        f"  reference    {ref['idle']['cpuPercentOfCore']:.3f} % of a core (Python websockets, "
        f"the same connections held as long, each ping answered, ping frames every 25 s)",
        f"  switches     {i['contextSwitchesPerSecond']:.0f}/s; pongs {i['pongsReceived']}; "
        f"new connections {i['newConnections']}; live after {i['unitsLiveAfter']}/{n}",
    ]
    lines.append("reconnect (the simulator cuts every connection)")
    for number, r in enumerate(run["reconnect"], 1):
        lines.append(
            f"  round {number}      all back {r['seconds']:.3f} s, answering "
            f"{r['answeringSeconds']:.3f} s, auth_ok to first pong (last) "
            f"{r['authToPongLastSeconds']:.3f} s; threads {r['threadsBefore']} -> {r['threadsAfter']}, "
            f"RSS {r['rssBeforeKib'] / 1024:.1f} -> {r['rssAfterKib'] / 1024:.1f} MiB, "
            f"listen overflows {r['listenOverflows']}")
    sd, st = run["shutdown"], run["settings"]
    base_sd = result["baseline"]["shutdown"]
    lines += [
        "shutdown (SIGINT)",
        f"  {n} units    {sd['seconds'] if sd['seconds'] is None else round(sd['seconds'], 3)} s,"
        f" exit code {sd['exitCode']}; 1 unit {base_sd['seconds']:.3f} s, "
        f"exit code {base_sd['exitCode']}",
        f"  settings     {st['unitsInFile']} units, keys kept {st['allKeysKept']}, "
        f"all enabled {st['allEnabled']}, ids recorded {st['unitIdsRecorded']}, "
        f"other files {st['otherFilesInFolder']}",
    ]
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--agent", type=Path, default=ROOT / "build" / "bench" / "torvak-agent")
    parser.add_argument("--units", type=int, default=1000)
    parser.add_argument("--idle-seconds", type=float, default=60.0)
    # A real service accepts many connections at once; the simulator's usual 100 makes the
    # agent's simultaneous connects wait for SYN retransmissions (up to 31 s), see the report.
    parser.add_argument("--reconnect-rounds", type=int, default=2)
    parser.add_argument("--backlog", type=int, default=4096,
                        help="the simulator's listen backlog (default %(default)s)")
    parser.add_argument("--json", type=Path, default=ROOT / "build" / "bench" / "link_bench.json")
    parser.add_argument("--reference-client", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.reference_client:
        asyncio.run(reference_client_main())
        return
    if args.units < 1:
        parser.error("--units must be at least 1")
    result = asyncio.run(bench(args))
    print(report(result))
    args.json.parent.mkdir(parents=True, exist_ok=True)
    args.json.write_text(json.dumps(result, indent=2) + "\n")
    print(f"figures: {args.json}")
    ok = (result["summary"]["exitCode"] == 0 and result["summary"]["settingsKept"] and
          result["run"]["idle"]["unitsLiveAfter"] == args.units)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
