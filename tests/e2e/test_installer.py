"""The Windows installer under Wine, as an office user and an IT supplier use it: a silent
install that starts the agent, an API key on the installer's command line, an upgrade over a
running connected agent, an agent that does not end in time, an uninstall, a moved program's
registration, and signing with a throwaway certificate.

Each test is a Windows user of its own (APPDATA, LOCALAPPDATA, HOME); the prefix's registry and
Start menu are shared by every test, so each test removes the installer's traces before and
after it.
"""

import contextlib
import json
import os
import pwd
import re
import shutil
import signal
import subprocess
import sys
from pathlib import Path

import pytest

from agents import (QUIT_EVENT, ROOT, RUN_KEY, RUN_VALUE, UIDRIVER, WINDOWS_AGENT, WINEPREFIX,
                    Box, complete_lines, eventually, windows_path)
from simulators import Simulators

sys.path.insert(0, str(ROOT / "installer"))
import package  # noqa: E402  (installer/package.py: the packaging script under test)

VERSION = package.program_version()
OLD_VERSION = "1.4.9"
UNINSTALL_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\TORVAKAgent"
START_MENU = (WINEPREFIX / "drive_c" / "users" / pwd.getpwuid(os.getuid()).pw_name / "AppData" /
              "Roaming" / "Microsoft" / "Windows" / "Start Menu" / "Programs")
SHORTCUT = START_MENU / "TORVAK Agent.lnk"
SIGNING_VARIABLES = (package.SIGN_PKCS12, package.SIGN_PASSWORD, package.SIGN_TIMESTAMP_URL)

KEY = "tv_install001"
UNITS = {KEY: (301, "Instalovaná jednotka")}

INSTALL_TIMEOUT = 180  # one installer run under Wine, on a loaded machine
CONNECT_TIMEOUT = 60
QUIT_WAIT_MS = 2000  # the installer's wait for an agent that does not end, shortened


def unsigned_environment():
    return {name: value for name, value in os.environ.items() if name not in SIGNING_VARIABLES}


def build_installer(out, version=None, env=None):
    command = [sys.executable, str(package.__file__), "--out", str(out)]
    if version:
        command += ["--version", version]
    done = subprocess.run(command, env=env or unsigned_environment(), stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True, timeout=600)
    assert done.returncode == 0, done.stdout
    return Path(done.stdout.splitlines()[-1]), done.stdout


@pytest.fixture(scope="session")
def installers(tmp_path_factory, wine_env):
    """The installer of this build, and one that calls itself an older version."""
    if not shutil.which("makensis"):
        pytest.skip("makensis is not installed (Debian package nsis; ./dev setup installs it)")
    folder = tmp_path_factory.mktemp("installers")
    current, output = build_installer(folder / "current")
    assert current.name == f"torvak-agent-setup-{VERSION}.exe"
    assert "signing skipped: TORVAK_SIGN_PKCS12 and TORVAK_SIGN_PASSWORD are not set" in output
    old, _ = build_installer(folder / "old", OLD_VERSION)
    return {"current": current, "old": old}


def reg_values(env, key, folder):
    """The values of a registry key as `reg query` prints them: {name: (type, data)}; None when
    there is no such key."""
    out = folder / "reg-query.txt"
    # No pipes: the Wine services that a first call starts would inherit them.
    with open(out, "wb") as file:
        code = subprocess.run(["wine", "reg", "query", key], env=env, stdin=subprocess.DEVNULL,
                              stdout=file, stderr=subprocess.DEVNULL, timeout=60).returncode
    if code != 0:
        return None
    values = {}
    for line in out.read_text("utf-8", "replace").splitlines():
        if match := re.match(r"^    (.+?)    (REG_[A-Z_]+)    ?(.*)$", line):
            values[match[1]] = (match[2], match[3])
    return values


def reg(env, *args):
    subprocess.run(["wine", "reg", *args, "/f"], env=env, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)


class WindowsUser:
    """A user of the shared prefix with folders of the test's own, who runs installers and
    programs through the UI driver (which also gives each its own variables and dismisses
    its message boxes)."""

    def __init__(self, tmp_path, wine_env):
        self.tmp_path = tmp_path
        self.appdata = tmp_path / "appdata"
        self.local = tmp_path / "localappdata"
        home = tmp_path / "home"
        for folder in (self.appdata, self.local, home):
            folder.mkdir()
        self.settings_file = self.appdata / "TORVAK" / "agent-config.json"
        self.program_dir = self.local / "Programs" / "TORVAK Agent"
        self.program = self.program_dir / "torvak-agent.exe"
        self.uninstaller = self.program_dir / "uninstall.exe"
        # Wine would mirror the Start-menu shortcut into the Linux desktop's menus: not here.
        overrides = wine_env["WINEDLLOVERRIDES"] + ";winemenubuilder.exe=d"
        self.env = {**wine_env, "HOME": str(home), "WINEDLLOVERRIDES": overrides}
        self._sessions = []
        self._numbers = iter(range(1, 1000))

    def start(self, program, *args, env=None):
        """Starts a Windows program as this user; (process, report of its boxes)."""
        number = next(self._numbers)
        report = self.tmp_path / f"run-{number}.boxes"
        command = ["wine", str(UIDRIVER), "run",
                   "--env", f"APPDATA={windows_path(self.appdata)}",
                   "--env", f"LOCALAPPDATA={windows_path(self.local)}",
                   "--report", windows_path(report), "--", windows_path(program), *args]
        with open(self.tmp_path / f"run-{number}.out", "wb") as out:
            # A session of its own, so that whatever it starts can be ended with it.
            process = subprocess.Popen(command, env={**self.env, **(env or {})},
                                       stdin=subprocess.DEVNULL, stdout=out, stderr=out,
                                       start_new_session=True)
        self._sessions.append(process.pid)
        return process, report

    def run(self, program, *args, env=None):
        """Runs a Windows program to its end: (exit code, boxes it showed)."""
        process, report = self.start(program, *args, env=env)
        code = process.wait(INSTALL_TIMEOUT)
        return code, [Box(**json.loads(line)) for line in complete_lines(report)]

    def install(self, installer, *args, env=None):
        return self.run(installer, "/S", *args, env=env)

    def hold_quit_event(self):
        """A program that holds the agent's quit event and does not end when asked."""
        out = self.tmp_path / "hold-event.out"
        with open(out, "wb") as file:
            process = subprocess.Popen(["wine", str(UIDRIVER), "hold-event", QUIT_EVENT, "600000"],
                                       env=self.env, stdin=subprocess.DEVNULL, stdout=file,
                                       stderr=file, start_new_session=True)
        self._sessions.append(process.pid)
        eventually(lambda: b"held" in out.read_bytes(), "the quit event held")

    def agent_pids(self, program=None):
        """The Unix processes of the program (the installed agent unless named)."""
        exe = windows_path(program or self.program).lower()
        pids = []
        for entry in Path("/proc").iterdir():
            if not entry.name.isdigit():
                continue
            with contextlib.suppress(OSError):
                command = (entry / "cmdline").read_bytes().split(b"\0")[0].decode(errors="replace")
                if command.lower() == exe:
                    pids.append(int(entry.name))
        return pids

    def write_settings(self, text):
        self.settings_file.parent.mkdir(parents=True, exist_ok=True)
        self.settings_file.write_text(text)

    def entry(self):
        return reg_values(self.env, UNINSTALL_KEY, self.tmp_path)

    def autostart(self):
        """The Run value's data, or None."""
        values = reg_values(self.env, RUN_KEY, self.tmp_path) or {}
        return values.get(RUN_VALUE, (None, None))[1]

    def set_autostart(self, data):
        reg(self.env, "add", RUN_KEY, "/v", RUN_VALUE, "/t", "REG_SZ", "/d", data)

    def remove_traces(self):
        """What an install leaves in the shared prefix."""
        reg(self.env, "delete", UNINSTALL_KEY)
        reg(self.env, "delete", RUN_KEY, "/v", RUN_VALUE)
        SHORTCUT.unlink(missing_ok=True)

    def end_everything(self):
        for session in self._sessions:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(session, signal.SIGKILL)
        for pid in self.agent_pids():
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)


@pytest.fixture
def user(tmp_path, wine_env):
    made = WindowsUser(tmp_path, wine_env)
    made.remove_traces()
    yield made
    made.end_everything()
    made.remove_traces()


@pytest.fixture
def sims():
    made = Simulators(UNITS)
    yield made
    made.close()


def settings_with(sims, units):
    entries = ", ".join(f'{{"apiKey": "{key}", "enabled": true}}' for key in units)
    return f'{{"serverUrl": "{sims.service_url}", "units": [{entries}]}}\n'


def quoted(path):
    return f'"{windows_path(path)}"'


def settled_settings(user, sims):
    """The settings once the unit's connection has recorded its id and name: a request answered
    on that connection comes after the save."""
    sims.test(KEY)
    return user.settings_file.read_bytes()


def test_silent_install_sets_everything_up_and_starts_the_agent(user, sims, installers):
    user.write_settings(settings_with(sims, [KEY]))

    assert user.install(installers["current"]) == (0, [])

    assert user.program.read_bytes()[:2] == b"MZ"
    assert user.uninstaller.read_bytes()[:2] == b"MZ"
    assert windows_path(user.program).encode("utf-16-le") in SHORTCUT.read_bytes()
    entry = user.entry()
    size_kb = entry.pop("EstimatedSize")
    assert entry == {
        "DisplayName": ("REG_SZ", "TORVAK Agent"),
        "DisplayVersion": ("REG_SZ", VERSION),
        "Publisher": ("REG_SZ", "TORVAK"),
        "DisplayIcon": ("REG_SZ", windows_path(user.program) + ",0"),
        "InstallLocation": ("REG_SZ", windows_path(user.program_dir)),
        "UninstallString": ("REG_SZ", quoted(user.uninstaller)),
        "QuietUninstallString": ("REG_SZ", quoted(user.uninstaller) + " /S"),
        "NoModify": ("REG_DWORD", "0x1"),
        "NoRepair": ("REG_DWORD", "0x1"),
    }
    files_kb = sum(path.stat().st_size for path in (user.program, user.uninstaller)) / 1024
    assert size_kb[0] == "REG_DWORD" and abs(int(size_kb[1], 16) - files_kb) <= 2, size_kb
    assert user.autostart() is None, "nobody asked to start with Windows"
    sims.wait_live(KEY, CONNECT_TIMEOUT)
    assert len(user.agent_pids()) == 1


def test_key_from_the_command_line_is_added_quietly_and_starts_with_windows(user, sims, installers):
    user.write_settings(settings_with(sims, []))

    assert user.install(installers["current"], f"/KEY={KEY}") == (0, [])

    units = json.loads(user.settings_file.read_bytes())["units"]
    assert [(u["enabled"], u["apiKey"].startswith("dpapi:")) for u in units] == [(True, True)]
    assert user.autostart() == quoted(user.program)
    sims.wait_live(KEY, CONNECT_TIMEOUT)
    settings = settled_settings(user, sims)

    # A key the agent refuses: installed all the same, with exit code 3 and no box.
    assert user.install(installers["current"], "/KEY=xx_notakey") == (3, [])
    assert user.settings_file.read_bytes() == settings
    assert user.entry()["DisplayVersion"] == ("REG_SZ", VERSION)
    eventually(lambda: len(user.agent_pids()) == 1, "the agent started again", CONNECT_TIMEOUT)


def test_upgrade_replaces_a_running_agent_and_starts_it_again(user, sims, installers):
    user.write_settings(settings_with(sims, [KEY]))
    assert user.install(installers["old"]) == (0, [])
    assert user.entry()["DisplayVersion"] == ("REG_SZ", OLD_VERSION)
    first = sims.wait_live(KEY, CONNECT_TIMEOUT)
    settings = settled_settings(user, sims)
    [old_pid] = user.agent_pids()
    installed = user.program.read_bytes()
    with open(user.program, "ab") as program:  # marks the old program, which still runs
        program.write(b"old program")

    assert user.install(installers["current"]) == (0, [])

    eventually(lambda: old_pid not in user.agent_pids(), "the old agent ended")
    eventually(first.closed.is_set, "the old agent's connection closed")
    second = eventually(lambda: (live := sims.service.live(KEY)) and live is not first and live,
                        "the new agent connected", CONNECT_TIMEOUT)
    assert second.number > first.number
    assert user.program.read_bytes() == installed
    assert sorted(path.name for path in user.program_dir.iterdir()) == [
        "torvak-agent.exe", "uninstall.exe"]
    assert user.entry()["DisplayVersion"] == ("REG_SZ", VERSION)
    assert settled_settings(user, sims) == settings


def test_an_agent_that_does_not_end_in_time_leaves_everything_as_it_was(user, sims, installers):
    user.write_settings(settings_with(sims, [KEY]))
    assert user.install(installers["current"]) == (0, [])
    sims.wait_live(KEY, CONNECT_TIMEOUT)
    program = user.program.read_bytes()
    user.hold_quit_event()

    code, boxes = user.install(installers["old"], env={"TORVAK_TIMINGS": f"quitWait={QUIT_WAIT_MS}"})

    assert (code, boxes) == (2, [])
    assert user.program.read_bytes() == program
    assert sorted(path.name for path in user.program_dir.iterdir()) == [
        "torvak-agent.exe", "uninstall.exe"]
    assert user.entry()["DisplayVersion"] == ("REG_SZ", VERSION)


def test_uninstall_ends_the_agent_and_removes_everything_but_the_settings(user, sims, installers):
    user.write_settings(settings_with(sims, []))
    assert user.install(installers["current"], f"/KEY={KEY}") == (0, [])
    first = sims.wait_live(KEY, CONNECT_TIMEOUT)
    settings = settled_settings(user, sims)
    journals = sorted(path.name for path in (user.local / "TORVAK").iterdir())
    assert user.autostart() is not None

    code, boxes = user.run(user.uninstaller, "/S")

    assert (code, boxes) == (0, [])
    # The uninstaller goes on from a copy of itself in the temporary folder; the Run value is
    # the last thing it removes.
    eventually(lambda: user.autostart() is None, "the Run value removed", INSTALL_TIMEOUT)
    eventually(first.closed.is_set, "the agent's connection closed")
    eventually(lambda: user.agent_pids() == [], "the agent ended")
    assert not user.program_dir.exists()
    assert not SHORTCUT.exists()
    assert user.entry() is None
    assert user.settings_file.read_bytes() == settings
    assert sorted(path.name for path in (user.local / "TORVAK").iterdir()) == journals


@pytest.mark.parametrize("registered, repaired", [
    ("moved", True),  # a program that is gone: the agent registers itself
    ("other", False),  # a program that exists: the user's choice stays
])
def test_a_moved_program_is_registered_again_at_start(user, sims, registered, repaired):
    user.write_settings(settings_with(sims, [KEY]))
    before = {"moved": quoted(user.tmp_path / "Old place" / "torvak-agent.exe"),
              "other": quoted(UIDRIVER) + " --other"}[registered]
    user.set_autostart(before)
    assert user.autostart() == before

    user.start(WINDOWS_AGENT)
    sims.wait_live(KEY, CONNECT_TIMEOUT)  # after the registration was looked at

    assert user.autostart() == (quoted(WINDOWS_AGENT) if repaired else before)


def make_certificates(folder):
    """A throwaway CA, a code-signing certificate it issued (in a PKCS#12 file with its key),
    and an unrelated CA."""
    def openssl(*args):
        subprocess.run(["openssl", *args], cwd=folder, check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=120)
    for name in ("ca", "other-ca"):
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                f"/CN=TORVAK test {name}", "-keyout", f"{name}.key", "-out", f"{name}.pem",
                "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=TORVAK test signer",
            "-keyout", "signer.key", "-out", "signer.csr")
    (folder / "signer.ext").write_text("basicConstraints=CA:FALSE\n"
                                       "keyUsage=critical,digitalSignature\n"
                                       "extendedKeyUsage=codeSigning\n")
    openssl("x509", "-req", "-in", "signer.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-days", "2", "-extfile", "signer.ext", "-out", "signer.pem")
    openssl("pkcs12", "-export", "-inkey", "signer.key", "-in", "signer.pem", "-certfile",
            "ca.pem", "-passout", "pass:geheim 123", "-out", "signer.p12")
    return folder / "signer.p12", "geheim 123"


def verify(path, ca):
    done = subprocess.run(["osslsigncode", "verify", "-CAfile", str(ca), "-in", str(path)],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=120)
    return done.returncode == 0, done.stdout


def test_signed_with_a_throwaway_certificate(user, tmp_path, sims):
    if not shutil.which("osslsigncode"):
        pytest.skip("osslsigncode is not installed (./dev setup installs it)")
    if not shutil.which("makensis"):
        pytest.skip("makensis is not installed (Debian package nsis; ./dev setup installs it)")
    certificates = tmp_path / "certificates"
    certificates.mkdir()
    pkcs12, password = make_certificates(certificates)
    env = {**unsigned_environment(), package.SIGN_PKCS12: str(pkcs12),
           package.SIGN_PASSWORD: password}
    installer, output = build_installer(tmp_path / "signed", env=env)
    assert "signed: the program, the uninstaller and the installer" in output
    assert password not in output

    # The program and the uninstaller as the installer puts them on the machine.
    user.write_settings(settings_with(sims, [KEY]))
    assert user.install(installer) == (0, [])
    for path in (installer, user.program, user.uninstaller):
        good, text = verify(path, certificates / "ca.pem")
        assert good, f"{path.name}: {text}"
        refused, text = verify(path, certificates / "other-ca.pem")
        assert not refused, f"{path.name} verified against an unrelated CA: {text}"
