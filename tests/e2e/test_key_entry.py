"""Giving the agent an API key in its key-entry window: at the first start without units (the
window under Wine, a question on its terminal natively), after which the agent goes on running
whatever the answer; and from the tray's add-key item (Windows only).

Under Wine the UI driver answers the window with real keyboard and mouse input: typing, Enter,
Escape, Alt+F4, and clicks on OK, Zrušit and the caption's close box."""

import contextlib
import os
import pty
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

from agents import (NATIVE_AGENT, READY_TIMEOUT, UIDRIVER, WINDOWS_AGENT, boxes_from_stderr,
                    eventually, windows_path)
from product import (ADD_KEY_LATER, FIRST_KEY_ADDED_AUTO_START, FIRST_KEY_INVALID,
                     KEY_ALREADY_ADDED, KEY_ENTRY_PROMPT, KEY_ENTRY_TITLE, TRAY_KEY_ADDED,
                     TRAY_KEY_INVALID)
from screen import GREEN, MENU_ADD_KEY, below_units, choose_in_tray_menu
from simulators import Simulators

KEY = "tv_alpha00001"  # known to the service simulator
OTHER_KEY = "tv_beta000002"  # known to the service simulator
CONNECT_TIMEOUT = 60  # Wine's first start, on a loaded machine

WS_CLIPSIBLINGS = 0x04000000  # added by the system to every top-level window
WS_EX_WINDOWEDGE = 0x00000100  # added by the system to a modal frame


@pytest.fixture
def first_start(agent):
    """The agent, without a registration to start at log-on before or after the test: under
    Wine the prefix's registry is shared by every test."""
    agent.remove_autostart_registration()
    yield agent
    agent.remove_autostart_registration()


@pytest.fixture
def sims():
    made = Simulators({KEY: (101, "Účetní kancelář Alfa"), OTHER_KEY: (102, "Beta s.r.o.")})
    yield made
    made.close()


def start_asking(agent):
    """Started with a terminal natively; each answer waits for the question itself."""
    return agent.start(terminal=True)


def confirm(agent, running, text):
    """The text typed and confirmed: Enter natively, the OK button under Wine."""
    return running.answer_key_entry("enter" if agent.name == "native" else "ok", text)


def boxes_after(running, count=1):
    return eventually(lambda: len(running.boxes()) >= count and running.boxes(),
                      f"{count} box(es) after the answer")


def assert_still_running(agent, running):
    agent.wait_running(running)
    assert running.is_running(), "the agent ended after the question"


def test_the_window_as_the_user_sees_it(first_start):
    agent = first_start
    running = start_asking(agent)
    shown = running.answer_key_entry("enter" if agent.name == "native" else "cancel")
    assert (shown["title"], shown["prompt"]) == (KEY_ENTRY_TITLE, KEY_ENTRY_PROMPT)
    if agent.name == "windows":
        assert_window_layout(shown)
    assert boxes_after(running) == [ADD_KEY_LATER]
    running.kill()


def assert_window_layout(shown):
    # 400 x 180 outside, centred on the primary screen.
    width, height = shown["screen"]
    assert shown["box"] == [int((width - 400) / 2), int((height - 180) / 2), 400, 180], shown
    assert shown["style"] & ~WS_CLIPSIBLINGS == 0x10C80000  # visible, caption, system menu
    assert shown["exStyle"] & ~WS_EX_WINDOWEDGE == 0x00000001  # modal frame
    controls = {control["id"]: control for control in shown["controls"]}
    laid_out = {
        0: ("static", KEY_ENTRY_PROMPT, 0x50000000, 0, [20, 20, 360, 40]),
        1001: ("edit", "", 0x50010080, 0x200, [20, 70, 355, 25]),
        1002: ("button", "OK", 0x50010001, 0, [195, 110, 85, 28]),
        1003: ("button", "Zrušit", 0x50010000, 0, [290, 110, 85, 28]),
    }
    assert sorted(controls) == sorted(laid_out)
    for id, expected in laid_out.items():
        control = controls[id]
        assert (control["class"].lower(), control["text"], control["style"], control["exStyle"],
                control["box"]) == expected, control
    # The user can type at once: the window is active and the field has the focus.
    assert shown["foreground"] is True
    assert shown["focus"] == 1001


@pytest.mark.parametrize("agent", ["windows"], indirect=True)  # no window natively
@pytest.mark.parametrize("screen, left", [("399x300", 0), ("398x300", -1)])
def test_on_a_screen_narrower_than_the_window_it_is_centred_all_the_same(first_start, screen,
                                                                        left):
    agent = first_start
    agent.screen = screen
    running = start_asking(agent)
    shown = running.answer_key_entry("escape")
    assert shown["screen"] == [int(size) for size in screen.split("x")]
    assert shown["box"] == [left, 60, 400, 180]
    running.kill()


def test_a_valid_key_is_stored_trimmed_registered_and_connected(first_start, sims):
    agent = first_start
    agent.write_settings({"serverUrl": sims.service_url, "units": []})  # no unit: it asks
    running = start_asking(agent)
    typed = f"  {KEY}\u00a0 "  # blanks as Unicode has them, a no-break space among them
    shown = confirm(agent, running, typed)
    if agent.name == "windows":
        assert shown["entered"] == typed
        assert (shown["typed"], shown["answered"]) == ("keyboard", "mouse")
    assert boxes_after(running) == [FIRST_KEY_ADDED_AUTO_START]
    agent.assert_single_unit(KEY)
    assert agent.settings()["autoStart"] is True
    program = f'"{windows_path(WINDOWS_AGENT)}"' if agent.name == "windows" else str(NATIVE_AGENT)
    registration = agent.autostart_registration()
    assert registration is not None and program in registration, registration
    sims.wait_live(KEY, CONNECT_TIMEOUT)
    assert_still_running(agent, running)
    running.kill()


# Answers that give no key, each with a key typed first where the window has a field for it:
# the window's under Wine, the terminal's natively.
NO_KEY_ANSWERS = [("windows", answer, typed) for answer, typed in [
    ("cancel", "tv_1234567"), ("escape", "tv_1234567"), ("close", "tv_1234567"),
    ("alt+f4", "tv_1234567"), ("ok", None), ("enter", None)]] + [
    ("native", answer, typed) for answer, typed in [("eof", None), ("enter", "")]]


@pytest.mark.parametrize("agent, answer, typed", NO_KEY_ANSWERS, indirect=["agent"],
                         ids=[f"{a}-{answer}-{'typed' if t else 'empty'}"
                              for a, answer, t in NO_KEY_ANSWERS])
def test_no_key_tells_how_to_add_one_later_and_the_agent_runs(first_start, answer, typed):
    agent = first_start
    running = start_asking(agent)
    shown = running.answer_key_entry(answer, typed)
    if agent.name == "windows":
        assert shown["entered"] == (typed or "")
        assert shown["answered"] in ("keyboard", "mouse"), shown
    assert boxes_after(running) == [ADD_KEY_LATER]
    assert_still_running(agent, running)
    assert agent.settings_folder_names() == []  # nothing saved
    assert agent.autostart_registration() is None
    running.kill()


@pytest.mark.parametrize("typed", ["tv_123456", "   ", "xx_1234567", " tv_123456 "],
                         ids=["nine-bytes", "only-blanks", "other-prefix", "short-with-blanks"])
def test_an_invalid_key_is_refused_and_the_agent_runs(first_start, typed):
    agent = first_start
    running = start_asking(agent)
    confirm(agent, running, typed)
    assert boxes_after(running) == [FIRST_KEY_INVALID]
    assert_still_running(agent, running)
    assert agent.settings_folder_names() == []
    assert agent.autostart_registration() is None
    running.kill()


def test_a_key_that_cannot_be_saved_is_used_and_asked_for_again(first_start):
    agent = first_start
    agent.appdata.joinpath("TORVAK").write_bytes(b"a file where the folder belongs")
    running = start_asking(agent)
    confirm(agent, running, KEY)
    # The save's failure is not reported: the unit is connected from memory in this run.
    assert boxes_after(running) == [FIRST_KEY_ADDED_AUTO_START]
    assert_still_running(agent, running)
    running.kill()

    again = start_asking(agent)
    assert again.answer_key_entry("eof" if agent.name == "native" else "cancel")["title"] == (
        KEY_ENTRY_TITLE)
    assert boxes_after(again) == [ADD_KEY_LATER]
    again.kill()


# Wine closes a desktop a second after the last program other than its owner, explorer, has left
# it. The driver that runs the agent starts explorer for a desktop of its own and waits for it;
# a search of the desktops by another driver in that time (answering a window, opening a menu)
# enters the new desktop and leaves it again.
WINE_DESKTOP_CLOSE_DELAY = 1  # seconds


def test_the_window_comes_although_another_driver_looked_into_its_starting_desktop(
        windows_agent):
    agent = windows_agent
    running = agent.start()
    driver = running.process.pid  # the driver that runs the agent, in a session of its own
    explorer = eventually(lambda: session_process(driver, "explorer.exe /desktop="),
                          "the desktop's explorer")
    # Held once explorer runs (its driver has let its first thread go, and explorer has started a
    # second one) and before it can be idle, as a loaded machine may hold it.
    wait_for_threads(explorer, 2)
    os.kill(driver, signal.SIGSTOP)
    try:
        eventually(lambda: x_window_named(agent.env["DISPLAY"], " - Wine desktop$"),
                   "the virtual desktop's window")  # explorer owns the desktop now
        # Searches every desktop for a menu, finds none and ends.
        subprocess.run(["wine", str(UIDRIVER), "menu", "--downs", "0", "--timeout", "0"],
                       env=agent.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=60)
        time.sleep(WINE_DESKTOP_CLOSE_DELAY + 0.5)  # the fault's chance, not a limit
    finally:
        os.kill(driver, signal.SIGCONT)
    assert running.answer_key_entry("escape")["title"] == KEY_ENTRY_TITLE
    assert boxes_after(running) == [ADD_KEY_LATER]
    running.kill()


def session_process(session, command_start):
    """The process of the session whose command line starts so (Wine shows a program's Windows
    command line), or None."""
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        with contextlib.suppress(FileNotFoundError, ProcessLookupError, PermissionError):
            command = (entry / "cmdline").read_bytes().replace(b"\0", b" ")
            if os.getsid(int(entry.name)) == session and command.startswith(command_start.encode()):
                return int(entry.name)
    return None


def wait_for_threads(pid, count, timeout=READY_TIMEOUT):
    """Until the process has `count` threads, looked at every millisecond so that what the
    process does next cannot get ahead of the caller."""
    deadline = time.monotonic() + timeout
    while len(os.listdir(f"/proc/{pid}/task")) < count:
        assert time.monotonic() < deadline, f"process {pid} has no {count} threads in {timeout} s"
        time.sleep(0.001)


def x_window_named(display, pattern):
    return subprocess.run(["xdotool", "search", "--name", pattern],
                          env={**os.environ, "DISPLAY": display}, stdin=subprocess.DEVNULL,
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                          timeout=30).returncode == 0


def test_without_a_terminal_the_native_agent_does_not_wait(native_agent):
    # As under a service manager: standard input is not a terminal, so nobody could answer.
    running = native_agent.start()
    assert boxes_after(running) == [ADD_KEY_LATER]
    native_agent.wait_running(running)
    running.kill()


# Starts the program as a shell's background job ("torvak-agent &"): in a session whose
# controlling terminal is the given pseudo-terminal, in a process group of its own that is not
# the terminal's foreground group.
BACKGROUND_JOB = """
import fcntl, os, sys, termios
terminal = int(sys.argv[1])
os.setsid()
fcntl.ioctl(terminal, termios.TIOCSCTTY, 0)
os.dup2(terminal, 0)
child = os.fork()
if child == 0:
    os.setpgid(0, 0)
    os.execv(sys.argv[2], sys.argv[2:])
os.waitpid(child, 0)
"""


def test_as_a_background_job_the_native_agent_does_not_ask(native_agent, tmp_path):
    # A read from the terminal would stop it (SIGTTIN) until someone brought it to the front.
    master, slave = pty.openpty()
    with open(tmp_path / "background.stderr", "wb") as err:
        job = subprocess.Popen([sys.executable, "-c", BACKGROUND_JOB, str(slave), str(NATIVE_AGENT)],
                               env=native_agent.environment(), pass_fds=[slave],
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
    os.close(slave)
    try:
        boxes = eventually(lambda: boxes_from_stderr(
            (tmp_path / "background.stderr").read_text("utf-8", "replace")), "a box")
        assert boxes == [ADD_KEY_LATER]
        assert job.poll() is None, "the agent ended"
    finally:
        kill_members(job.pid)
        job.wait()  # the launcher ends once it has collected the agent
        os.close(master)


def kill_members(session):
    """SIGKILL to every process of the session but its leader, the launcher."""
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit() and int(entry.name) != session:
            with contextlib.suppress(ProcessLookupError):
                if os.getsid(int(entry.name)) == session:
                    os.kill(int(entry.name), signal.SIGKILL)


# ---------------------------------------------------------------------------------------------
# From the tray, while the agent runs

def start_with_tray(agent, sims, screen):
    """The agent with one connected unit; where its tray icon is."""
    agent.write_settings({"serverUrl": sims.service_url,
                          "units": [{"apiKey": KEY, "enabled": True}]})
    running = agent.start()
    agent.wait_running(running)
    return running, screen.wait_for_disc(GREEN, "green with the unit connected")


def add_key_from_tray(agent, running, screen, icon, answer, text=None):
    choose_in_tray_menu(agent, screen, icon, below_units(MENU_ADD_KEY, 1))
    shown = running.answer_key_entry(answer, text)
    assert (shown["title"], shown["prompt"]) == (KEY_ENTRY_TITLE, KEY_ENTRY_PROMPT)
    return shown


def test_a_key_added_from_the_tray_is_trimmed_stored_and_connected(windows_agent, sims, screen):
    agent = windows_agent
    running, icon = start_with_tray(agent, sims, screen)
    # Cancelled first: that shows nothing, so the one box below is the addition's.
    add_key_from_tray(agent, running, screen, icon, "escape", OTHER_KEY)
    # Trimmed like the other ways of giving a key: a pasted blank must not end up in the key.
    add_key_from_tray(agent, running, screen, icon, "enter", f" {OTHER_KEY}\u00a0")

    assert boxes_after(running) == [TRAY_KEY_ADDED]
    units = agent.settings()["units"]
    assert [unit["enabled"] for unit in units] == [True, True]
    agent.assert_stored_key(units[1]["apiKey"], OTHER_KEY)
    sims.wait_live(OTHER_KEY, CONNECT_TIMEOUT)  # at once, without a restart
    assert agent.autostart_registration() is None  # only the first start registers


def test_the_tray_refuses_invalid_and_known_keys(windows_agent, sims, screen):
    agent = windows_agent
    running, icon = start_with_tray(agent, sims, screen)
    eventually(lambda: agent.settings()["units"][0].get("unitId") == 101, "the unit's id saved")
    settings = agent.settings_snapshot()

    add_key_from_tray(agent, running, screen, icon, "ok", "tv_123456")
    eventually(lambda: running.boxes() == [TRAY_KEY_INVALID], "the box about the invalid key")
    add_key_from_tray(agent, running, screen, icon, "ok", f"{KEY} ")
    assert boxes_after(running, 2) == [TRAY_KEY_INVALID, KEY_ALREADY_ADDED]
    assert agent.settings_snapshot() == settings  # nothing saved
    assert len(sims.connections_of(KEY)) == 1  # and nothing connected again
