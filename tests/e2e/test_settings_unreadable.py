"""A settings file that cannot be read when the agent starts, as happens at log-on when an
antivirus scan, a backup or a profile sync holds it open: the agent reads it again for a while
and, once it can, starts with every unit; past its patience it says so, runs without units, asks
for no first key, and writes nothing to the file for the rest of the run.

Under Wine the file is held by `uidriver hold-file`, which opens it sharing nothing. Natively no
program can lock another out of a file, so the file's name leads to a folder (through a link)
until the test renames the real file over the link, in one step."""

import os
import signal
import subprocess

import pytest

from agents import (UIDRIVER, Box, Opens, Outcome, boxes_from_stderr, complete_lines,
                    eventually, holds_flock, status_lines_from_stderr, wine_mutex_exists,
                    windows_path)
from product import ERROR_TITLE, KEY_ENTRY_TITLE, SAVE_FAILED_PREFIX
from screen import MENU_ADD_KEY, MENU_AUTO_START, MENU_QUIT, RED, choose_in_tray_menu
from simulators import Simulators

ALPHA = "tv_alpha00001"
BETA = "tv_beta000002"
UNITS = {ALPHA: (101, "Účetní kancelář Alfa"), BETA: (102, "Beta s.r.o.")}

CONNECT_TIMEOUT = 60  # Wine's first start, on a loaded machine
TRIES_WHILE_HELD = 4  # the agent's reads of the file that fail before the test lets it go
SHORT_PATIENCE = "fileRetry=1500"  # TORVAK_TIMINGS: the agent gives up after 1.5 s, not 30 s
NO_UNITS_LINE = "TORVAK Agent - Žádné jednotky | Žádné jednotky"

UNREADABLE_HEAD = "Soubor nastavení se nepodařilo přečíst:\n{path}\n\n"
UNREADABLE_TAIL = ("\n\nAgent běží bez účetních jednotek a tento soubor až do restartu nezmění. "
                   "Jakmile bude soubor opět dostupný, ukončete agenta a spusťte ho znovu.")
SAVE_REFUSED = (SAVE_FAILED_PREFIX + "soubor nastavení {path} se při spuštění agenta nepodařilo "
                "přečíst, proto ho agent až do restartu nezmění.")


@pytest.fixture
def sims():
    made = Simulators(UNITS)
    yield made
    made.close()


class Hold:
    """Makes the agent's settings file (or another of its files, `path`) unreadable until
    `release`, leaving its content as it is. Each try of the agent opens `target`."""

    def __init__(self, agent, path=None):
        self.agent = agent
        self.path = path or agent.settings_file
        self.content = self.path.read_bytes()
        self.holder = None
        if agent.name == "windows":
            self._hold_under_wine()
            self.target = self.path
        else:
            folder = agent.tmp_path / "where-the-file-should-be"
            folder.mkdir()
            self.path.unlink()
            self.path.symlink_to(folder)
            self.target = folder

    def _hold_under_wine(self):
        report = self.agent.tmp_path / "hold-file.out"
        with open(report, "wb") as out, open(report.with_suffix(".err"), "wb") as err:
            self.holder = subprocess.Popen(
                ["wine", str(UIDRIVER), "hold-file", windows_path(self.path),
                 "600000"],
                env=self.agent.env, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                start_new_session=True)
        eventually(lambda: b"held" in complete_lines(report) or self.holder.poll() is not None,
                   "the file held")
        assert self.holder.poll() is None, report.with_suffix(".err").read_text()

    def release(self):
        if self.holder is not None:
            # The holder's end closes its handle: the file is free at once, untouched.
            os.killpg(self.holder.pid, signal.SIGKILL)
            self.holder.wait()
            self.holder = None
        elif self.path.is_symlink():
            ready = self.agent.tmp_path / "settings-ready.json"
            ready.write_bytes(self.content)
            os.replace(ready, self.path)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.release()


def agent_path(agent):
    """The settings file's path as the agent names it."""
    if agent.name == "windows":
        return windows_path(agent.settings_file)
    return str(agent.settings_file)


def wait_for_guard(agent, running):
    """Until the agent holds its guard, which it takes before it reads its settings."""
    if agent.name == "windows":
        assert wine_mutex_exists(agent.env, 30), "no guard mutex"
    else:
        eventually(lambda: holds_flock(running.process.pid) or not running.is_running(),
                   "the native agent's lock")
    assert running.is_running(), f"the agent ended: {running.wait()}"


def questions_asked(running):
    """Natively, the first-key question on the terminal; under Wine the key-entry window would
    stop the agent before its tray and units, which the tests see instead."""
    text = running.stderr_path.read_text("utf-8", "replace")
    return [box for box in boxes_from_stderr(text) if box.title == KEY_ENTRY_TITLE]


def status_lines(running):
    return status_lines_from_stderr(running.stderr_path.read_text("utf-8", "replace"))


def assert_unreadable_box(agent, box):
    head = UNREADABLE_HEAD.format(path=agent_path(agent))
    assert box.title == ERROR_TITLE
    assert box.text.startswith(head) and box.text.endswith(UNREADABLE_TAIL), box.text
    reason = box.text[len(head):-len(UNREADABLE_TAIL)]
    assert agent_path(agent) in reason, reason  # the system's own words about that file


def settings_with(sims, keys):
    return {"serverUrl": sims.service_url,
            "units": [{"apiKey": key, "enabled": True} for key in keys],
            "autoStart": False, "showNotify": True}


def test_a_file_held_for_a_few_seconds_at_start_loses_no_unit(agent, sims):
    written = settings_with(sims, [ALPHA, BETA])
    agent.write_settings(written)

    with Hold(agent) as hold, Opens(hold.target) as opens:
        running = agent.start(terminal=True)
        wait_for_guard(agent, running)
        eventually(lambda: opens.count() >= TRIES_WHILE_HELD,
                   f"{TRIES_WHILE_HELD} tries of the agent at the held file")
        assert sims.authenticated_keys() == set(), "connected before the file could be read"
        hold.release()

        for key in (ALPHA, BETA):
            sims.wait_live(key, CONNECT_TIMEOUT)

    # What changed in the file is only what the service told at authentication.
    eventually(lambda: all(u.get("unitId") for u in agent.settings()["units"]), "both unit ids")
    settings = agent.settings()
    assert {k: v for k, v in settings.items() if k != "units"} == {
        k: v for k, v in written.items() if k != "units"}
    for stored, (key, (unit_id, name)) in zip(settings["units"], UNITS.items(), strict=True):
        agent.assert_stored_key(stored["apiKey"], key)
        assert (stored["enabled"], stored["unitId"], stored["name"]) == (True, unit_id, name)
    assert agent.settings_folder_names() == ["agent-config.json"]
    assert running.boxes() == [] and questions_asked(running) == []
    assert running.is_running()


def test_a_file_held_past_the_retry_time_is_reported_and_left_alone(native_agent, sims):
    agent = native_agent
    agent.env = {**agent.env, "TORVAK_TIMINGS": SHORT_PATIENCE}
    agent.write_settings(settings_with(sims, [ALPHA]))
    written = agent.settings_file.read_bytes()

    with Hold(agent) as hold:
        running = agent.start(terminal=True)  # a first-key question would show there
        (box,) = eventually(running.boxes, "the box about the settings file")
        assert_unreadable_box(agent, box)
        eventually(lambda: NO_UNITS_LINE in status_lines(running), "the state without units")
        hold.release()

    running.end()
    assert running.wait().code == 0
    assert questions_asked(running) == []
    assert sims.connections_of(ALPHA) == []
    assert agent.settings_file.read_bytes() == written
    assert agent.settings_folder_names() == ["agent-config.json"]


def test_a_key_added_while_the_file_cannot_be_read_is_refused(agent, sims):
    agent.env = {**agent.env, "TORVAK_TIMINGS": SHORT_PATIENCE}
    agent.write_settings(settings_with(sims, [ALPHA]))
    written = agent.settings_file.read_bytes()

    with Hold(agent):
        outcome = agent.run("--add", BETA)

    # Only the refusal: the agent does not run, so there is no run without units to tell of.
    refused = Box(ERROR_TITLE, SAVE_REFUSED.format(path=agent_path(agent)))
    assert outcome == Outcome(1, b"", [refused])
    assert agent.settings_file.read_bytes() == written
    assert agent.settings_folder_names() == ["agent-config.json"]


def test_the_tray_saves_nothing_for_a_file_it_could_not_read(windows_agent, sims, screen):
    agent = windows_agent
    agent.env = {**agent.env, "TORVAK_TIMINGS": SHORT_PATIENCE}
    agent.write_settings(settings_with(sims, [ALPHA]))
    written = agent.settings_snapshot()

    with Hold(agent) as hold:
        running = agent.start()
        (box,) = eventually(running.boxes, "the box about the settings file")
        assert_unreadable_box(agent, box)
        hold.release()  # from here on a save could replace the file

    icon = screen.wait_for_disc(RED, "red without units")
    eventually(lambda: NO_UNITS_LINE in status_lines(running), "the state without units")

    choose_in_tray_menu(agent, screen, icon, MENU_ADD_KEY)
    running.answer_key_entry("ok", BETA)
    refused = eventually(lambda: running.boxes()[1:], "the box about the key")
    assert refused == [Box(ERROR_TITLE, SAVE_REFUSED.format(path=agent_path(agent)))]

    # The registration changes as asked; the file, which says what the user chose, does not.
    choose_in_tray_menu(agent, screen, icon, MENU_AUTO_START)
    eventually(agent.autostart_registration, "the Run value")
    # The menu's clicks are handled in turn: the toggle's save has been tried before the quit.
    choose_in_tray_menu(agent, screen, icon, MENU_QUIT)
    assert running.wait().code == 0

    assert agent.settings_snapshot() == written
    assert agent.settings_folder_names() == ["agent-config.json"]
    assert sims.connections_of(ALPHA) == [] and sims.connections_of(BETA) == []


def test_a_journal_held_past_the_patience_keeps_imports_off_not_the_unit(agent, sims):
    """A unit's request journal that cannot be read: the unit connects, the user is told why,
    and the journal is not written while it cannot be read (test_journal_unavailable.py follows
    the imports)."""
    agent.write_settings(settings_with(sims, [ALPHA]))
    running = agent.start()
    agent.wait_running(running)
    sims.wait_live(ALPHA, CONNECT_TIMEOUT)
    running.end()
    assert running.wait().code == 0
    (journal,) = agent.journal_folder().glob("requests-*.jsonl")
    before = journal.read_bytes()
    connections = len(sims.connections_of(ALPHA))

    agent.env = {**agent.env, "TORVAK_TIMINGS": SHORT_PATIENCE}
    with Hold(agent, journal) as hold:
        running = agent.start()
        box = eventually(lambda: running.boxes(), "the box about the journal", CONNECT_TIMEOUT)[0]
        assert box.title == ERROR_TITLE
        assert box.text.startswith("Záznam požadavků jednotky s API klíčem končícím „0001“ nelze "
                                   "použít: "), box.text
        assert "jiný program" not in box.text, box.text
        assert ALPHA not in box.text
        eventually(lambda: len(sims.connections_of(ALPHA)) > connections, "the unit connected",
                   CONNECT_TIMEOUT)
        running.end()
        assert running.wait().code == 0
        hold.release()
    assert journal.read_bytes() == before
