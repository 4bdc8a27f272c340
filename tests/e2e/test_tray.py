"""The Windows agent's tray, as a user sees and drives it: the icon's colour read from the
screen as units connect and drop, and its menu opened with a real click and driven with the
keyboard."""

import pytest

from agents import WINDOWS_AGENT, eventually, status_lines_from_stderr, windows_path
from product import FIRST_KEY_ADDED_AUTO_START
from screen import (GREEN, MENU_AUTO_START, MENU_QUIT, ORANGE, RED, below_units,
                    choose_in_tray_menu)
from simulators import Simulators

ALPHA = "tv_alpha00001"
BETA = "tv_beta000002"
UNITS = {ALPHA: (101, "Účetní kancelář Alfa"), BETA: (102, "Beta s.r.o.")}


@pytest.fixture
def sims():
    made = Simulators(UNITS)
    yield made
    made.close()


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

    choose_in_tray_menu(windows_agent, screen, icon, below_units(MENU_QUIT, 1))

    assert running.wait().code == 0
    assert windows_agent.settings_snapshot() == settings
    assert all(c.closed.is_set() for c in sims.connections_of(ALPHA))


def test_start_with_windows_toggles_from_the_menu(windows_agent, sims, screen):
    start(windows_agent, sims, [ALPHA])
    icon = screen.wait_for_disc(GREEN, "green before the menu")

    choose_in_tray_menu(windows_agent, screen, icon, below_units(MENU_AUTO_START, 1))
    value = eventually(windows_agent.autostart_registration, "the Run value")
    assert f'"{windows_path(WINDOWS_AGENT)}"' in value  # quoted absolute path
    eventually(lambda: windows_agent.settings()["autoStart"] is True, "autoStart in the file")

    choose_in_tray_menu(windows_agent, screen, icon, below_units(MENU_AUTO_START, 1))
    eventually(lambda: windows_agent.autostart_registration() is None, "the Run value gone")
    eventually(lambda: windows_agent.settings()["autoStart"] is False, "autoStart cleared")


def test_first_start_asks_for_a_key_and_the_tray_turns_from_red_to_green(windows_agent, sims,
                                                                          screen):
    windows_agent.write_settings({"serverUrl": sims.service_url, "units": []})
    # The service does not know the key yet: the tray stays red until it does.
    unit = sims.run(lambda: sims.service.units.pop(ALPHA))
    running = windows_agent.start()

    running.answer_key_entry("ok", f" {ALPHA} ")

    eventually(lambda: running.boxes() == [FIRST_KEY_ADDED_AUTO_START], "the success box")
    windows_agent.assert_single_unit(ALPHA)
    assert windows_agent.autostart_registration() is not None
    screen.wait_for_disc(RED, "red while the service refuses the key")
    eventually(lambda: "TORVAK Agent - Odpojeno | \U0001F534 Neplatný API klíč" in
               status_lines(running), "the refusal in the state line")

    sims.run(lambda: sims.service.units.update({ALPHA: unit}))

    screen.wait_for_disc(GREEN, "green once the service knows the key")
    eventually(lambda: "TORVAK Agent - Připojeno: Účetní kancelář Alfa | \U0001F7E2 Účetní "
               "kancelář Alfa" in status_lines(running), "the unit's name in the state line")
