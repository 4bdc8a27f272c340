"""A save of the settings that fails is made again by the agent itself, with the settings as they
are by then, until it succeeds; meanwhile the tray's status says that the changes are not saved
yet and why, in the system's words, and it stops saying so once they are.

Under Wine the file is held by `uidriver hold-file --share-read-write`, as backup tools and sync
clients hold files: others may read and write it, but not replace it, which is how every save
ends. Natively no program can keep another from replacing a file (and root writes anywhere), so
a folder takes the file's name until the test removes it: no file can be renamed over a folder."""

import os
import shutil
import signal
import subprocess

import pytest

from agents import (STATUS_LINE_MARK, UIDRIVER, complete_lines, eventually,
                    marked_lines_from_stderr, windows_path)
from product import ERROR_TITLE, SAVE_FAILED_PREFIX, Box
from screen import GREEN, MENU_FIRST_UNIT, UNIT_PAUSE, press_in_tray_menu
from simulators import Simulators
from test_log import log_lines

ALPHA = "tv_alpha00001"
UNITS = {ALPHA: (101, "Účetní kancelář Alfa")}
CONNECT_TIMEOUT = 60  # Wine's first start, on a loaded machine
# Retries 0.2 s apart at first and at most 1 s, not 1 s to a minute; the unit reconnects soon.
TIMINGS = "saveRetryFirst=200,saveRetryLimit=1000,backoffFirst=200,backoffLimit=1000"
NOT_SAVED = " – Změny nastavení zatím nejsou uloženy (agent to zkusí znovu): "
SAVE_FAILED_LOG = "Nastavení se nepodařilo uložit: "


@pytest.fixture
def sims():
    made = Simulators(UNITS)
    yield made
    made.close()


class FileTaken:
    """Keeps every save of the agent's settings from replacing the file until `release`."""

    def __init__(self, agent):
        self.agent = agent
        self.path = agent.settings_file
        self.holder = None
        if agent.name == "windows":
            report = agent.tmp_path / "hold-file.out"
            with open(report, "wb") as out, open(report.with_suffix(".err"), "wb") as err:
                self.holder = subprocess.Popen(
                    ["wine", str(UIDRIVER), "hold-file", "--share-read-write",
                     windows_path(self.path), "600000"],
                    env=agent.env, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                    start_new_session=True)
            eventually(lambda: b"held" in complete_lines(report) or self.holder.poll() is not None,
                       "the file held")
            assert self.holder.poll() is None, report.with_suffix(".err").read_text()
        else:
            self.path.unlink()
            (self.path / "keep").mkdir(parents=True)

    def release(self):
        if self.holder is not None:
            os.killpg(self.holder.pid, signal.SIGKILL)  # its handle closes with it
            self.holder.wait()
            self.holder = None
        elif self.path.is_dir():
            shutil.rmtree(self.path)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.release()


def start(agent, sims):
    agent.env = {**agent.env, "TORVAK_TIMINGS": TIMINGS}
    agent.write_settings({"serverUrl": sims.service_url,
                          "units": [{"apiKey": ALPHA, "enabled": True}]})
    running = agent.start()
    agent.wait_running(running)
    sims.wait_live(ALPHA, CONNECT_TIMEOUT)
    eventually(lambda: unit_in_settings(agent).get("name") == "Účetní kancelář Alfa",
               "the unit's name saved after its authentication")
    return running


def unit_in_settings(agent):
    """The one unit of the settings file; none while there is no file (natively, between the
    folder's removal and the next attempt)."""
    if not agent.settings_file.is_file():
        return {}
    (unit,) = agent.settings()["units"]
    return unit


def status_lines(running):
    return marked_lines_from_stderr(running.stderr_path.read_text("utf-8", "replace"),
                                    STATUS_LINE_MARK)


def failures_logged(agent):
    return [text.removeprefix(SAVE_FAILED_LOG) for _, _, _, _, text in log_lines(agent)
            if text.startswith(SAVE_FAILED_LOG)]


def wait_not_saved(running, agent):
    """The tray's status once it says that a change is not saved; the failed save's text."""
    line = eventually(lambda: next((line for line in reversed(status_lines(running))
                                    if NOT_SAVED in line), None),
                      "the tray saying the settings are not saved")
    reason = line.split(NOT_SAVED, 1)[1]
    # The system's reason, as the log has it whole ("<call> <path>: <reason>"), not a guess;
    # logged once however often it is tried again.
    (failure,) = eventually(lambda: failures_logged(agent), "the failed save in the log")
    assert reason and failure.endswith(": " + reason), (line, failure)
    assert "agent-config.json" in failure
    return failure


def wait_saved_line(running):
    eventually(lambda: status_lines(running) and NOT_SAVED not in status_lines(running)[-1],
               "the tray no longer saying the settings are not saved")


def assert_logged_once(agent):
    """The failure and the success, each once, however many attempts there were between."""
    eventually(lambda: "Změny nastavení jsou uloženy" in [line[4] for line in log_lines(agent)],
               "the success in the log")
    assert len(failures_logged(agent)) == 1, failures_logged(agent)
    assert [line[4] for line in log_lines(agent)].count("Změny nastavení jsou uloženy") == 1


def test_a_name_learnt_while_the_file_is_taken_is_saved_once_it_is_free(agent, sims):
    running = start(agent, sims)
    before = agent.settings_file.read_bytes()

    with FileTaken(agent):
        # The service renames the unit; the agent learns it at its next authentication.
        sims.run(lambda: sims.service.units.__setitem__(ALPHA, (101, "Alfa po přejmenování")))
        sims.call(sims.service.close(ALPHA))
        sims.wait_live(ALPHA, CONNECT_TIMEOUT)
        wait_not_saved(running, agent)
        if agent.name == "windows":
            assert agent.settings_file.read_bytes() == before, "saved while held"

    eventually(lambda: unit_in_settings(agent).get("name") == "Alfa po přejmenování",
               "the new name saved with no further change")
    wait_saved_line(running)
    assert_logged_once(agent)
    assert running.is_running()


def test_a_pause_chosen_in_the_tray_while_the_file_is_held_is_saved_once_it_is_free(
        windows_agent, sims, screen):
    agent = windows_agent
    running = start(agent, sims)
    icon = screen.wait_for_disc(GREEN, "green with the unit connected")

    with FileTaken(agent):
        press_in_tray_menu(agent, screen, icon, f"down*{MENU_FIRST_UNIT},right")
        subprocess.run(["wine", str(UIDRIVER), "menu", "--keys", f"down*{UNIT_PAUSE},enter",
                        "--timeout", "20"], env=agent.env, check=True, stdin=subprocess.DEVNULL,
                       timeout=60)
        eventually(lambda: sims.connections_of(ALPHA)[0].closed.is_set(), "Alfa's link closed")
        failure = wait_not_saved(running, agent)
        assert unit_in_settings(agent)["enabled"] is True, "saved while held"
        # The pause's own save told the user at once, as any failed save from the tray does.
        assert eventually(running.boxes, "the box of the pause's save") == [
            Box(ERROR_TITLE, SAVE_FAILED_PREFIX + failure)]

    eventually(lambda: unit_in_settings(agent)["enabled"] is False,
               "the pause saved with no further action")
    wait_saved_line(running)
    assert len(sims.connections_of(ALPHA)) == 1, "the paused unit connected again"
    assert_logged_once(agent)
    assert running.is_running()
