"""The Windows agent's tray, as a user sees and drives it: the icon's colour read from the
screen as units connect and drop, and its menu opened with a real click and driven with the
keyboard."""

import subprocess

import pytest

from agents import (WINDOWS_AGENT, WindowsAgent, eventually, status_lines_from_stderr,
                    windows_path)
from screen import (ARTEFACTS, GREEN, MENU_AUTO_START, MENU_QUIT, ORANGE, RED, Screen,
                    choose_in_tray_menu, require_tools)
from simulators import Simulators

ALPHA = "tv_alpha00001"
BETA = "tv_beta000002"
UNITS = {ALPHA: (101, "Účetní kancelář Alfa"), BETA: (102, "Beta s.r.o.")}

@pytest.fixture
def sims():
    made = Simulators(UNITS)
    yield made
    made.close()


@pytest.fixture
def windows_agent(tmp_path, wine_env):
    require_tools()
    made = WindowsAgent(tmp_path, wine_env)
    yield made
    made.kill_all()


@pytest.fixture
def screen(request, wine_env):
    return Screen(wine_env["DISPLAY"], ARTEFACTS / request.node.name)


def start(agent, sims, keys):
    agent.write_settings({"serverUrl": sims.service_url,
                          "units": [{"apiKey": key, "enabled": True} for key in keys]})
    running = agent.start()
    agent.wait_running(running)
    return running


def status_lines(running):
    return status_lines_from_stderr(running.stderr_path.read_text("utf-8", "replace"))


def test_icon_colour_follows_the_connections(windows_agent, sims, screen):
    running = start(windows_agent, sims, [ALPHA, BETA])

    screen.wait_for_disc(GREEN, "green with both units connected")
    eventually(lambda: "TORVAK Agent - Připojeno: 2/2 jednotek | 2/2 jednotek připojeno"
               in status_lines(running), "the state line of two connected units")

    # The service forgets a key and drops its connection: the agent is refused from now on.
    sims.run(lambda: sims.service.units.pop(BETA))
    sims.call(sims.service.close(BETA))
    screen.wait_for_disc(ORANGE, "orange with one unit of two")

    sims.run(lambda: sims.service.units.pop(ALPHA))
    sims.call(sims.service.close(ALPHA))
    screen.wait_for_disc(RED, "red with no unit connected")
    assert running.is_running()


def test_one_unit_shows_its_name(windows_agent, sims, screen):
    running = start(windows_agent, sims, [ALPHA])

    screen.wait_for_disc(GREEN, "green with the unit connected")
    eventually(lambda: "TORVAK Agent - Připojeno: Účetní kancelář Alfa | \U0001F7E2 Účetní kancelář Alfa"
               in status_lines(running), "the unit's name in the state line")


def test_quit_from_the_menu_ends_the_agent_cleanly(windows_agent, sims, screen):
    running = start(windows_agent, sims, [ALPHA])
    icon = screen.wait_for_disc(GREEN, "green before quitting")
    eventually(lambda: windows_agent.settings()["units"][0].get("unitId") == 101, "the unit's id")
    settings = windows_agent.settings_snapshot()

    choose_in_tray_menu(windows_agent, screen, icon, MENU_QUIT)

    assert running.wait().code == 0
    assert windows_agent.settings_snapshot() == settings
    assert all(c.closed.is_set() for c in sims.connections_of(ALPHA))


RUN_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run"


def run_value(agent, tmp_path):
    """The TORVAKAgent value of the Run key as `reg query` prints it, or None."""
    # A file, not a pipe: Wine services started by the call could inherit a pipe and hold it.
    out = tmp_path / "reg-query.txt"
    with open(out, "wb") as sink:
        code = subprocess.run(["wine", "reg", "query", RUN_KEY, "/v", "TORVAKAgent"],
                              env=agent.env, stdin=subprocess.DEVNULL, stdout=sink,
                              stderr=subprocess.DEVNULL, timeout=60).returncode
    return out.read_text("utf-8", "replace") if code == 0 else None


def delete_run_value(agent):
    subprocess.run(["wine", "reg", "delete", RUN_KEY, "/v", "TORVAKAgent", "/f"], env=agent.env,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=60)


def test_start_with_windows_toggles_from_the_menu(windows_agent, sims, screen, tmp_path):
    delete_run_value(windows_agent)
    try:
        start(windows_agent, sims, [ALPHA])
        icon = screen.wait_for_disc(GREEN, "green before the menu")

        choose_in_tray_menu(windows_agent, screen, icon, MENU_AUTO_START)
        value = eventually(lambda: run_value(windows_agent, tmp_path), "the Run value")
        assert f'"{windows_path(WINDOWS_AGENT)}"' in value  # quoted absolute path
        eventually(lambda: windows_agent.settings()["autoStart"] is True, "autoStart in the file")

        choose_in_tray_menu(windows_agent, screen, icon, MENU_AUTO_START)
        eventually(lambda: run_value(windows_agent, tmp_path) is None, "the Run value gone")
        eventually(lambda: windows_agent.settings()["autoStart"] is False, "autoStart cleared")
    finally:
        delete_run_value(windows_agent)
