"""The native agent under test as a process of its own: a settings folder, a state folder (the
request journal) and a lock folder in the run's directory, its time limits shortened, its
output in files, and its resident memory read from /proc while it runs; a sanitized agent also
tells the heap it holds (heap_probe.c)."""
import os
import re
import signal
import subprocess
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent

# Short enough that a silent link is noticed in seconds, long enough for a loaded machine.
TIMINGS = ("handshake=3000,auth=3000,read=3000,ping=1000,write=1000,backoffFirst=200,"
           "backoffLimit=2000,import=4000,status=2000")
# A small quarantine fills during the warm-up, so that the memory seen afterwards is the agent's.
ASAN_OPTIONS = "quarantine_size_mb=32:thread_local_quarantine_size_kb=64:detect_leaks=1"
UBSAN_OPTIONS = "print_stacktrace=1"
STOP_TIMEOUT = 30
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


class AgentProcess:
    def __init__(self, program, folder, timings=TIMINGS, heap_growth=0):
        self.program = Path(program)
        self.folder = Path(folder)
        self.timings = timings
        self.stdout_path = self.folder / "agent.stdout"
        self.stderr_path = self.folder / "agent.stderr"
        self.process = None
        self.exit_code = None
        self.ended_by_itself = False
        self.stop_seconds = None
        self.heap_path = self.folder / "agent.heap"
        self.heap_growth = heap_growth  # bytes the probe keeps each half second (a sabotage)

    def write_settings(self, server_url, keys):
        settings = self.folder / "appdata" / "TORVAK"
        settings.mkdir(parents=True, exist_ok=True)
        units = ",".join(f'{{"apiKey":"{key}","enabled":true}}' for key in keys)
        (settings / "agent-config.json").write_text(
            f'{{"serverUrl":"{server_url}","units":[{units}]}}')
        (settings / "agent-config.json").chmod(0o600)

    def environment(self):
        env = dict(os.environ)
        for name in ("APPDATA", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "TORVAK_TIMINGS"):
            env.pop(name, None)
        for name in ("home", "runtime", "state"):
            (self.folder / name).mkdir(mode=0o700, exist_ok=True)
        env.update({
            "HOME": str(self.folder / "home"),
            "APPDATA": str(self.folder / "appdata"),
            "XDG_RUNTIME_DIR": str(self.folder / "runtime"),
            "XDG_STATE_HOME": str(self.folder / "state"),
            "TORVAK_TIMINGS": self.timings,
            "ASAN_OPTIONS": ASAN_OPTIONS,
            "UBSAN_OPTIONS": UBSAN_OPTIONS,
        })
        preload = self._heap_probe()
        if preload:
            env["LD_PRELOAD"] = preload
            env["TORVAK_SOAK_HEAP_FILE"] = str(self.heap_path)
            if self.heap_growth:
                env["TORVAK_SOAK_HEAP_GROWTH"] = str(self.heap_growth)
        return env

    def _heap_probe(self):
        """LD_PRELOAD for the heap probe: the sanitizer's runtime first, as it requires, then
        the probe; None for an agent without AddressSanitizer."""
        linked = subprocess.run(["ldd", str(self.program)], capture_output=True, text=True).stdout
        runtime = re.search(r"(/\S*libasan\.so\S*)", linked)
        if not runtime:
            return None
        probe = self.folder / "heap_probe.so"
        subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-Wall", "-Werror", "-o", str(probe),
                        str(HERE / "heap_probe.c"), "-lpthread"], check=True)
        return f"{runtime.group(1)} {probe}"

    def heap_kib(self):
        """The heap the agent holds, in KiB, as its probe last wrote it; None without one."""
        try:
            return int(self.heap_path.read_text()) // 1024
        except (FileNotFoundError, ValueError):
            return None

    def start(self):
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.process = subprocess.Popen([str(self.program)], env=self.environment(),
                                            stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                            start_new_session=True)
        return self

    @property
    def pid(self):
        return self.process.pid

    def running(self):
        if self.process.poll() is None:
            return True
        if self.exit_code is None:
            self.exit_code = self.process.returncode
            self.ended_by_itself = True
        return False

    def sample(self):
        """(resident KiB, threads, open files, CPU seconds) now, or None once it has ended."""
        try:
            status = Path(f"/proc/{self.pid}/status").read_text()
            stat = Path(f"/proc/{self.pid}/stat").read_text()
            files = len(os.listdir(f"/proc/{self.pid}/fd"))
        except (FileNotFoundError, ProcessLookupError):
            return None
        fields = dict(line.split(":", 1) for line in status.splitlines() if ":" in line)
        ticks = stat.rsplit(")", 1)[1].split()  # utime and stime are fields 14 and 15
        try:
            cpu = (int(ticks[11]) + int(ticks[12])) / CLOCK_TICKS
            return int(fields["VmRSS"].split()[0]), int(fields["Threads"]), files, cpu
        except (KeyError, ValueError, IndexError):
            return None  # a zombie has no memory left to tell

    def stop(self):
        """SIGTERM, as a service manager ends it; the exit code, or None when it had to be
        killed after STOP_TIMEOUT seconds."""
        if not self.running():
            return self.exit_code
        started = time.monotonic()
        self.process.send_signal(signal.SIGTERM)
        try:
            self.exit_code = self.process.wait(STOP_TIMEOUT)
        except subprocess.TimeoutExpired:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait()
            self.exit_code = None
        self.stop_seconds = time.monotonic() - started
        return self.exit_code

    def stderr_text(self):
        return self.stderr_path.read_text("utf-8", "replace")

    def stdout_lines(self):
        return self.stdout_path.read_bytes().count(b"\n")
