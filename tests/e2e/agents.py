"""The agent under test: the native program, or the Windows program under Wine, each with a
settings folder and a guard of its own.

Boxes come back as (title, text). The native agent writes them to standard error as
"<title>: <text>" lines; under Wine the UI driver starts the agent, reads each real message box
and presses OK, so that the agent can go on.
"""

import base64
import contextlib
import ctypes
import itertools
import json
import os
import pty
import re
import shutil
import signal
import struct
import subprocess
import time
from dataclasses import dataclass
from pathlib import Path
from typing import NamedTuple

import pytest

ROOT = Path(__file__).resolve().parents[2]
NATIVE_AGENT = ROOT / "build" / "native" / "torvak-agent"
WINDOWS_AGENT = ROOT / "build" / "windows" / "torvak-agent.exe"
UIDRIVER = ROOT / "build" / "windows" / "uidriver.exe"
# The project's prefix unless TORVAK_WINEPREFIX names another (to run two suites side by side).
WINEPREFIX = Path(os.environ.get("TORVAK_WINEPREFIX") or ROOT / "build" / "wineprefix")

# Every version of the Windows agent takes this mutex, so that old and new exclude each other.
WINDOWS_GUARD_MUTEX = "Global\\TORVAKAgentMutex"
QUIT_EVENT = "Local\\TORVAKAgentQuit"  # what the installer sets to ask the agent to end
RUN_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run"
RUN_VALUE = "TORVAKAgent"

# The key-entry window's title; the native agent asks on its terminal in the boxes' form.
KEY_ENTRY_TITLE = "TORVAK Agent - Nastavení"

RUN_TIMEOUT = 60  # for a start that ends by itself, on a loaded machine
READY_TIMEOUT = 30  # for a started agent to hold its guard


class Box(NamedTuple):
    title: str
    text: str


@dataclass
class Outcome:
    code: int
    stdout: bytes
    boxes: list[Box]


def eventually(check, what, timeout=READY_TIMEOUT):
    """The first true result of check(), polled until the deadline."""
    deadline = time.monotonic() + timeout
    while not (result := check()):
        if time.monotonic() > deadline:
            raise AssertionError(f"no {what} within {timeout} s")
        time.sleep(0.05)
    return result


def run_quietly(command, env, timeout=120):
    """The command's output and errors together; whatever happened, never an exception."""
    try:
        done = subprocess.run(command, env=env, stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=timeout)
        return (done.stdout + done.stderr).decode("utf-8", "replace")
    except (OSError, subprocess.TimeoutExpired) as error:
        return f"({command[0]} failed: {error})"


def name_agent_frames(block):
    """Appends to each of the agent's frames, "in torvak-agent (+0x297aa)", the source file
    that the address lies in."""
    offsets = re.findall(r"in torvak-agent \(\+(0x[0-9a-f]+)\)", block)
    if not offsets or shutil.which("x86_64-w64-mingw32-addr2line") is None:
        return block
    image_base = 0x140000000
    named = run_quietly(["x86_64-w64-mingw32-addr2line", "-e", str(WINDOWS_AGENT),
                         *(hex(image_base + int(offset, 16)) for offset in offsets)], None)
    for offset, place in zip(offsets, named.splitlines()):
        block = block.replace(f"(+{offset})", f"(+{offset} {place.strip()})", 1)
    return block


def complete_lines(path):
    """The file's lines that have their line end; a writer may be in the middle of the next."""
    if not path.exists():
        return []
    return path.read_bytes().split(b"\n")[:-1]


class Running:
    """A started agent. Its output goes to files, which can be read while it runs. With
    `terminal`, its standard input is a pseudo-terminal whose other end is `terminal`."""

    def __init__(self, agent, args, stem, terminal=False):
        self.agent = agent
        self.stdout_path = stem.with_suffix(".stdout")
        self.stderr_path = stem.with_suffix(".stderr")
        self.report_path = stem.with_suffix(".boxes")
        self.terminal = None
        stdin = subprocess.DEVNULL
        if terminal:
            self.terminal, stdin = pty.openpty()
        try:
            with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
                # A session of its own, so that a kill reaches the driver's child as well.
                self.process = subprocess.Popen(
                    agent.command(args, self), env=agent.environment(), stdin=stdin,
                    stdout=out, stderr=err, start_new_session=True)
        finally:
            if terminal:
                os.close(stdin)

    def is_running(self):
        return self.process.poll() is None

    def boxes(self):
        return self.agent.boxes_of(self)

    def wait(self, timeout=RUN_TIMEOUT):
        try:
            code = self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            stacks = self.agent.stacks_of(self)
            self.kill()
            raise AssertionError(f"the {self.agent.name} agent did not end within {timeout} s; "
                                 f"its boxes: {self.boxes()}\n{stacks}") from None
        return self.outcome(code)

    def interrupt(self):
        """Ctrl+C: SIGINT to the agent's own process (under Wine, the one running the .exe).
        Under Wine only when the agent is quiet (see `end`)."""
        os.kill(self.agent.agent_pid(self), signal.SIGINT)

    def end(self):
        """Asks the agent to end as its platform's tooling does."""
        self.agent.end(self)

    def kill(self):
        """SIGKILL to the agent and, under Wine, to the driver that started it and its desktop."""
        with contextlib.suppress(ProcessLookupError):
            os.killpg(self.process.pid, signal.SIGKILL)
        return self.outcome(self.process.wait())

    def outcome(self, code):
        if self.terminal is not None:
            os.close(self.terminal)
            self.terminal = None
        self.agent.check_driver(self)
        return Outcome(code, self.stdout_path.read_bytes(), self.boxes())

    def answer_key_entry(self, answer, text=None):
        """Answers the key-entry window the way the user would; what it showed (a dict)."""
        return self.agent.answer_key_entry(self, answer, text)

    def wake(self):
        """What the machine tells the agent after a resume from sleep."""
        self.agent.wake(self)


class Agent:
    name = ""

    def __init__(self, tmp_path, env):
        self.tmp_path = tmp_path
        self.env = env
        self.use_appdata(tmp_path / "appdata")
        self._numbers = itertools.count(1)
        self._started = []

    def use_appdata(self, folder):
        """The folder the agent gets as APPDATA, with the settings in TORVAK inside it."""
        folder.mkdir(parents=True, exist_ok=True)
        self.appdata = folder
        self.use_settings_dir(folder / "TORVAK")

    def use_settings_dir(self, folder):
        self.settings_dir = folder
        self.settings_file = folder / "agent-config.json"

    def environment(self):
        return self.env

    def start(self, *args, terminal=False):
        """Natively, `terminal` gives the agent a terminal to ask for a first key on; the
        Windows agent asks in its window either way."""
        running = Running(self, args, self.tmp_path / f"start-{next(self._numbers)}", terminal)
        self._started.append(running)
        return running

    def run(self, *args, timeout=RUN_TIMEOUT):
        return self.start(*args).wait(timeout)

    def kill_all(self):
        for running in self._started:
            if running.is_running():
                running.kill()

    def write_settings(self, content):
        """Bytes as they are, or a dict as JSON."""
        if isinstance(content, dict):
            content = json.dumps(content, ensure_ascii=False, indent=2).encode()
        self.settings_dir.mkdir(parents=True, exist_ok=True)
        self.settings_file.write_bytes(content)

    def settings(self):
        return json.loads(self.settings_file.read_bytes())

    def settings_snapshot(self):
        """Content and file identity: a save replaces the file even with the same content."""
        return self.settings_file.read_bytes(), self.settings_file.stat().st_ino

    def settings_folder_names(self):
        if not self.settings_dir.exists():
            return []
        return sorted(path.name for path in self.settings_dir.iterdir())

    def assert_single_unit(self, key):
        units = self.settings()["units"]
        assert len(units) == 1 and units[0]["enabled"] is True, units
        self.assert_stored_key(units[0]["apiKey"], key)


class NativeAgent(Agent):
    name = "native"

    def __init__(self, tmp_path):
        runtime = tmp_path / "runtime"
        runtime.mkdir(mode=0o700)
        self.home = tmp_path / "home"
        self.home.mkdir()
        self.appdata_variable = None
        env = {**os.environ, "HOME": str(self.home), "XDG_RUNTIME_DIR": str(runtime)}
        env.pop("APPDATA", None)
        env.pop("XDG_CONFIG_HOME", None)  # the autostart entry belongs in the test's home
        env.pop("XDG_STATE_HOME", None)  # and the request journals
        super().__init__(tmp_path, env)

    def journal_folder(self):
        return self.home / ".local" / "state" / "TORVAK"

    def use_appdata(self, folder):
        super().use_appdata(folder)
        self.appdata_variable = str(folder)

    def use_home_config(self, appdata_variable):
        """No APPDATA (None) or an empty one: the settings belong in ~/.config/TORVAK."""
        self.appdata_variable = appdata_variable
        self.use_settings_dir(self.home / ".config" / "TORVAK")

    def environment(self):
        if self.appdata_variable is None:
            return self.env
        return {**self.env, "APPDATA": self.appdata_variable}

    def command(self, args, running):
        return [str(NATIVE_AGENT), *args]

    def boxes_of(self, running):
        return [box for box in boxes_from_stderr(running.stderr_path.read_bytes().decode())
                if box.title != KEY_ENTRY_TITLE]

    def check_driver(self, running):
        pass

    def stacks_of(self, running):
        """Where each thread of an agent that hangs waits, when a debugger is at hand."""
        if shutil.which("gdb") is None:
            return "(no gdb for its threads' stacks)"
        return run_quietly(["gdb", "-p", str(running.process.pid), "-batch",
                            "-ex", "thread apply all bt"], self.env)

    def answer_key_entry(self, running, answer, text=None):
        """The question on the terminal, answered with a line ("enter", with `text`) or with
        the end of input ("eof", Ctrl+D); the window's other answers do not exist here."""
        assert running.terminal is not None, "started without a terminal: nothing asks"

        def asked():
            return [box for box in boxes_from_stderr(running.stderr_path.read_bytes().decode())
                    if box.title == KEY_ENTRY_TITLE]
        question = eventually(asked, "question on the terminal")[0]
        if answer == "enter":
            os.write(running.terminal, (text or "").encode() + b"\n")
        elif answer == "eof":
            assert text is None, "the end of input carries no text"
            os.write(running.terminal, b"\x04")
        else:
            raise ValueError(f"no {answer!r} on a terminal")
        return {"title": question.title, "prompt": question.text}

    def autostart_registration(self):
        """The XDG autostart entry's text, or None."""
        entry = self.home / ".config" / "autostart" / "torvak-agent.desktop"
        return entry.read_text() if entry.exists() else None

    def remove_autostart_registration(self):
        (self.home / ".config" / "autostart" / "torvak-agent.desktop").unlink(missing_ok=True)

    def trust_ca(self, ca_pem_path):
        """Makes the agent trust the tests' CA as a system root: OpenSSL's own variable for its
        roots, read by the agent's default verify paths."""
        self.env["SSL_CERT_FILE"] = str(ca_pem_path)

    def untrust_ca(self):
        self.env.pop("SSL_CERT_FILE", None)

    def agent_pid(self, running):
        return running.process.pid

    def wait_running(self, running):
        """Until the agent holds its lock file and waits for a stop signal."""
        pid = running.process.pid
        eventually(lambda: not running.is_running() or (holds_flock(pid) and waits_for_stop(pid)),
                   "native agent holding its guard and waiting for a stop signal")
        assert running.is_running(), f"the agent ended: {running.wait()}"

    def end(self, running):
        """SIGINT, as a terminal's Ctrl+C or a service manager sends."""
        running.interrupt()

    def wake(self, running):
        """SIGUSR1, which whoever runs the headless agent sends after a resume."""
        os.kill(self.agent_pid(running), signal.SIGUSR1)

    def assert_stored_key(self, stored, key):
        assert stored == key  # no protection available: plain, in a file only the owner reads
        assert self.settings_file.stat().st_mode & 0o777 == 0o600


class WindowsAgent(Agent):
    name = "windows"

    screen = None  # the virtual desktop's size, "WxH"; None for the driver's default

    def journal_folder(self):
        return self.tmp_path / "localappdata" / "TORVAK"

    def command(self, args, running):
        screen = ["--screen", self.screen] if self.screen else []
        # The request journals live in the local data folder: one per test, like the settings.
        local = self.tmp_path / "localappdata"
        local.mkdir(exist_ok=True)
        return ["wine", str(UIDRIVER), "run",
                "--env", f"APPDATA={windows_path(self.appdata)}",
                "--env", f"LOCALAPPDATA={windows_path(local)}",
                "--report", windows_path(running.report_path), *screen,
                "--", windows_path(WINDOWS_AGENT), *args]

    def boxes_of(self, running):
        return [Box(**json.loads(line)) for line in complete_lines(running.report_path)]

    def check_driver(self, running):
        text = running.stderr_path.read_text("utf-8", "replace")
        complaints = [line for line in text.splitlines() if line.startswith("uidriver:")]
        assert not complaints, "\n".join(complaints)

    def stacks_of(self, running):
        """Where each thread of an agent that hangs waits: Wine's debugger attached to it, its
        own frames named by their source file (the release build keeps no finer symbols)."""
        listing = run_quietly(["winedbg", "--command", "info process"], self.env)
        ours = [line.split()[0].lstrip("=") for line in listing.splitlines()
                if WINDOWS_AGENT.name in line]
        if not ours:
            return "(the agent's Windows process was not found for its threads' stacks)"
        dump = run_quietly(["winedbg", "--command", f"attach 0x{ours[0]}\nbt all\ndetach"],
                           self.env)
        # "bt all" goes on to every other process of the prefix: only the agent's threads.
        threads = [block for block in dump.split("Backtracing for thread ")[1:]
                   if re.match(rf"\w+ in process 0*{ours[0].lstrip('0')} ", block)]
        if not threads:
            # A process stuck inside a signal handler may not let the debugger in: what it said.
            return f"(winedbg showed no thread of process {ours[0]}; it said:)\n{dump[-3000:]}"
        return "\n".join(name_agent_frames("Thread " + block) for block in threads)

    def agent_pid(self, running):
        """The Unix process of the agent that the driver started: Wine shows it with the .exe's
        Windows path as its command line, in the driver's session."""
        session = running.process.pid  # started with a session of its own
        exe = windows_path(WINDOWS_AGENT).lower()
        for entry in Path("/proc").iterdir():
            if not entry.name.isdigit():
                continue
            try:
                command = (entry / "cmdline").read_bytes().split(b"\0")[0].decode(errors="replace")
                if os.getsid(int(entry.name)) == session and command.lower() == exe:
                    return int(entry.name)
            except (FileNotFoundError, ProcessLookupError, PermissionError):
                continue
        raise AssertionError(f"no process of {exe} in session {session}")

    def wait_running(self, running):
        """Until the guard mutex exists; the driver only opens it, so no start can race us."""
        assert wine_mutex_exists(self.env, READY_TIMEOUT), f"no guard mutex within {READY_TIMEOUT} s"
        assert running.is_running(), f"the agent ended: {running.wait()}"

    def answer_key_entry(self, running, answer, text=None):
        """Through the driver: finds the window, types `text`, answers it with real input
        ("ok", "enter", "escape", "cancel", "close", "alt+f4"); its report of the window."""
        command = ["wine", str(UIDRIVER), "dialog", "--press", answer,
                   "--timeout", str(READY_TIMEOUT)]
        if text is not None:
            command[3:3] = ["--type", text]
        report = self.tmp_path / f"key-entry-{next(self._numbers)}.json"
        complaints = report.with_suffix(".stderr")
        # No pipes: the Wine services that a first call starts would inherit them.
        with open(report, "wb") as out, open(complaints, "wb") as err:
            driven = subprocess.run(command, env=self.env, stdin=subprocess.DEVNULL, stdout=out,
                                    stderr=err, timeout=READY_TIMEOUT + 30)
        assert driven.returncode == 0, (
            f"the key-entry window was not answered (exit {driven.returncode}): "
            f"{report.read_text()}\n{complaints.read_text('utf-8', 'replace')}"
            f"the agent's boxes: {running.boxes()}; its driver "
            f"{'runs' if running.is_running() else 'ended'}; its standard error: "
            f"{running.stderr_path.read_text('utf-8', 'replace')}")
        return json.loads(report.read_bytes())

    def end(self, running):
        """The quit event set, as the installer asks a running agent to end. Not Ctrl+C: Wine
        makes a Ctrl+C's thread inside its SIGINT handler, and a signal that lands while the
        agent allocates memory deadlocks the process for good (seen with gdb: the handler's
        pthread_create waits for the malloc lock its own thread holds)."""
        driven = subprocess.run(["wine", str(UIDRIVER), "set-event", QUIT_EVENT], env=self.env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, timeout=READY_TIMEOUT + 30)
        assert driven.returncode == 0, driven.stderr.decode("utf-8", "replace")

    def wake(self, running):
        """The power broadcast of a resume, posted to the agent's tray window by the driver."""
        driven = subprocess.run(["wine", str(UIDRIVER), "resume", "--timeout", str(READY_TIMEOUT)],
                                env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, timeout=READY_TIMEOUT + 30)
        assert driven.returncode == 0, driven.stderr.decode("utf-8", "replace")

    def autostart_registration(self):
        """The TORVAKAgent value of the current user's Run key as `reg query` prints it, or
        None."""
        out = self.tmp_path / f"reg-{next(self._numbers)}.txt"
        with open(out, "wb") as file:
            code = subprocess.run(["wine", "reg", "query", RUN_KEY, "/v", RUN_VALUE], env=self.env,
                                  stdin=subprocess.DEVNULL, stdout=file, stderr=subprocess.DEVNULL,
                                  timeout=RUN_TIMEOUT).returncode
        return out.read_text("utf-8", "replace") if code == 0 else None

    def remove_autostart_registration(self):
        """The prefix is shared by every test: a registration must not outlive its test."""
        subprocess.run(["wine", "reg", "delete", RUN_KEY, "/v", RUN_VALUE, "/f"], env=self.env,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=RUN_TIMEOUT)

    def trust_ca(self, ca_pem_path):
        """Makes the agent trust the tests' CA as a system root: in the current user's Root
        store of the prefix, which every test shares, so untrust_ca must follow."""
        self._driver_trust("add", ca_pem_path)
        self._trusted = ca_pem_path

    def untrust_ca(self):
        if getattr(self, "_trusted", None):
            self._driver_trust("remove", self._trusted)
            self._trusted = None

    def _driver_trust(self, action, ca_pem_path):
        out = self.tmp_path / f"trust-{next(self._numbers)}.txt"
        # No pipes: the Wine services that a first call starts would inherit them.
        with open(out, "wb") as file:
            code = subprocess.run(["wine", str(UIDRIVER), "trust-root", action,
                                   windows_path(ca_pem_path)], env=self.env,
                                  stdin=subprocess.DEVNULL, stdout=file, stderr=file,
                                  timeout=RUN_TIMEOUT).returncode
        assert code == 0, f"uidriver trust-root {action}: {out.read_text('utf-8', 'replace')}"

    def assert_stored_key(self, stored, key):
        marker = "dpapi:"
        assert stored.startswith(marker), stored
        assert key.encode() not in base64.b64decode(stored[len(marker):], validate=True)


def wine_mutex_exists(env, timeout):
    """Whether WINDOWS_GUARD_MUTEX exists, or comes to within the timeout (seconds)."""
    # No pipes: the Wine services that a first call starts would inherit them and hold them open.
    probe = subprocess.run(["wine", str(UIDRIVER), "mutex", "--name", WINDOWS_GUARD_MUTEX,
                            "--timeout", str(timeout)], env=env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return probe.returncode == 0


def windows_path(path):
    """The Wine path of an absolute Linux path (drive Z: is the Linux root)."""
    return "Z:" + str(path).replace("/", "\\")


_BOX_START = re.compile(r"^(TORVAK Agent(?: - Chyba| - Nastavení)?): ", re.MULTILINE)


STATUS_LINE_MARK = "[stav] "
UNIT_LINE_MARK = "[jednotka] "
NOTICE_LINE_MARK = "[upozornění] "
TRAY_LINE_MARKS = (STATUS_LINE_MARK, UNIT_LINE_MARK, NOTICE_LINE_MARK)


def marked_lines_from_stderr(text, mark):
    """The tray's lines with this mark, without it, in order."""
    return [line[len(mark):] for line in text.splitlines() if line.startswith(mark)]


def status_lines_from_stderr(text):
    """The native agent's tray status lines ("[stav] <tooltip> | <status>"), in order."""
    return marked_lines_from_stderr(text, STATUS_LINE_MARK)


_ESCAPE = re.compile(r"\\(?:([nrt])|x([0-9a-f]{2})|u([0-9a-f]{4}))")
_NAMED_ESCAPES = {"n": "\n", "r": "\r", "t": "\t"}


def unescape_printed(text):
    """A printed line's text as it was before the agent escaped its control characters ("\\n",
    "\\x1b", "\\u009b"); a byte that was not UTF-8 ("\\xff") comes back as Python's
    surrogateescape shows it."""
    def original(match):
        named, byte, code = match.groups()
        if named:
            return _NAMED_ESCAPES[named]
        if byte:
            value = int(byte, 16)
            return chr(value) if value < 0x80 else chr(0xDC00 + value)
        return chr(int(code, 16))
    return _ESCAPE.sub(original, text)


def boxes_from_stderr(text):
    """Boxes from the native agent's "<title>: <text>\\n" lines, its key-entry question among
    them; each box is one line, its line feeds escaped, and comes back unescaped. The tray's
    lines (state, units, notifications) are left out. Any other output lands in a box's text or
    before the first, where the comparison shows it."""
    text = "".join(line for line in text.splitlines(keepends=True)
                   if not line.startswith(TRAY_LINE_MARKS))
    starts = list(_BOX_START.finditer(text))
    boxes = [Box("(not a box)", text[:starts[0].start() if starts else len(text)])]
    for start, end in zip(starts, [*starts[1:], None]):
        body = text[start.end():end.start() if end else len(text)]
        boxes.append(Box(start[1], unescape_printed(body.removesuffix("\n"))))
    return boxes if boxes[0].text else boxes[1:]


def holds_flock(pid):
    return any(fields[1] == "FLOCK" and fields[4] == str(pid)
               for fields in (line.split() for line in Path("/proc/locks").read_text().splitlines()))


def waits_for_stop(pid):
    """Whether the process would now end cleanly on SIGINT and SIGTERM: it catches or blocks both
    (handlers, signalfd), or sleeps in sigwait, which unblocks them while it waits."""
    try:
        status = Path(f"/proc/{pid}/status").read_text()
        sleeping_in = Path(f"/proc/{pid}/wchan").read_text()
    except FileNotFoundError:
        return False
    fields = dict(line.split(":\t", 1) for line in status.splitlines() if ":\t" in line)
    handled = int(fields["SigBlk"], 16) | int(fields["SigCgt"], 16)
    both = all(handled >> (number - 1) & 1 for number in (signal.SIGINT, signal.SIGTERM))
    return both or "sigtimedwait" in sleeping_in


class Opens:
    """Counts how often a file or folder is opened (inotify's IN_OPEN), by anyone: the tries of
    an agent at a file the test keeps from it, seen as they happen rather than guessed by a
    pause. Also under Wine, whose wineserver opens the file before it refuses a share."""

    IN_OPEN = 0x20

    def __init__(self, path):
        libc = ctypes.CDLL(None, use_errno=True)
        self._fd = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if self._fd < 0:
            raise OSError(ctypes.get_errno(), "inotify_init1")
        if libc.inotify_add_watch(self._fd, os.fsencode(path), self.IN_OPEN) < 0:
            error = ctypes.get_errno()
            os.close(self._fd)
            raise OSError(error, f"inotify_add_watch {path}")
        self._count = 0

    def count(self):
        """The opens since the watch began."""
        while True:
            try:
                events = os.read(self._fd, 65536)
            except BlockingIOError:
                return self._count
            at = 0
            while at < len(events):
                _, mask, _, name_length = struct.unpack_from("iIII", events, at)
                self._count += bool(mask & self.IN_OPEN)
                at += 16 + name_length

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        os.close(self._fd)


def mounting_missing():
    """Why the tests cannot mount here (root and mount namespaces are needed), or None."""
    if os.geteuid() != 0:
        return "mounting takes root"
    probe = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c",
                            "mount -t tmpfs -o size=64k tmpfs /mnt"],
                           capture_output=True, text=True)
    if probe.returncode != 0:
        return f"no mount namespace with a tmpfs here: {probe.stderr.strip()}"
    return None


# Shell lines that change the folder "$0" for an agent (see `mounted_for`).
READ_ONLY = 'mount --bind "$0" "$0" && mount -o remount,bind,ro "$0"'
FULL_DISK = ('mount -t tmpfs -o size=64k tmpfs "$0" && '
             '{ cat /dev/zero > "$0/filler" 2>/dev/null; test -s "$0/filler"; }')


@contextlib.contextmanager
def mounted_for(agent, folder, mount):
    """The existing `folder` as `mount` (READ_ONLY, FULL_DISK) makes it, for the agent's starts
    within the block; skips the test when mounting is missing. The native agent gets it in a
    mount namespace of its own (unshare), which nothing else on the machine sees. Under Wine
    the wineserver opens and makes the Windows program's files, and it runs outside any
    namespace a start could make: there the mount is made where every process sees it, on the
    test's own folder, and removed after the block."""
    missing = mounting_missing()
    if missing:
        pytest.skip(missing)
    if agent.name == "native":
        plain = agent.command

        def in_namespace(args, running):
            return ["unshare", "-m", "--propagation", "private", "sh", "-c",
                    mount + ' && exec "$@"', str(folder), *plain(args, running)]
        agent.command = in_namespace
        try:
            yield
        finally:
            agent.command = plain
        return
    made = subprocess.run(["sh", "-c", mount, str(folder)], capture_output=True, text=True)
    assert made.returncode == 0, f"mount on {folder}: {made.stderr}"
    try:
        yield
    finally:
        # Lazily: an agent a failed test left running may still hold a file there.
        subprocess.run(["umount", "-l", str(folder)], check=True)
