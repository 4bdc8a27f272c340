"""Every unit in the tray: a submenu per unit of the settings (the Windows agent; both agents
also write each unit's state as a "[jednotka]" line on standard error), pausing, resuming and
removing a unit from it, the log folder, and the notifications of a refused unit, a unit down
for a while and back, and a failed import ("[upozornění]" lines; a balloon on Windows)."""

import json
import re
import subprocess

import pytest

from agents import (NOTICE_LINE_MARK, UIDRIVER, UNIT_LINE_MARK, eventually,
                    marked_lines_from_stderr, unescape_printed)
from product import APP_NAME, TRAY_KEY_ADDED, Box
from screen import (GREEN, MENU_ADD_KEY, MENU_FIRST_UNIT, MENU_LOGS, MENU_NOTIFY, MENU_QUIT,
                    ORANGE, UNIT_PAUSE, UNIT_REMOVE, below_units, choose_in_tray_menu,
                    choose_in_unit_menu, press_in_tray_menu)
from simulators import Simulators, invoice_document
from test_log import log_lines

ALPHA = "tv_alpha00001"
BETA = "tv_beta000002"
GAMMA = "tv_gamma00003"  # switched off in the settings
REFUSED = "tv_unknown004"  # unknown to the service
UNITS = {ALPHA: (101, "Účetní kancelář Alfa"), BETA: (102, "Beta s.r.o."), GAMMA: (103, "Gama")}
CONNECT_TIMEOUT = 60  # Wine's first start, on a loaded machine

GREEN_MARK, RED_MARK, PAUSED_MARK = "\U0001F7E2 ", "\U0001F534 ", "\u26AA "
AT = r"\d{1,2}:\d{2}"  # a time of day, as the tray writes today's moments
REMOVE_QUESTION = ("Opravdu odebrat jednotku „{}“?\n\n"
                   "Agent se od ní odpojí a její API klíč odstraní z nastavení.")


@pytest.fixture
def sims():
    made = Simulators(UNITS)
    yield made
    made.close()


def start(agent, sims, units, show_notify=True, timings=None):
    """The agent with these units ((key, enabled) pairs), once every enabled known unit is
    connected."""
    if timings:
        agent.env = {**agent.env, "TORVAK_TIMINGS": timings}
    agent.write_settings({"serverUrl": sims.service_url, "showNotify": show_notify,
                          "units": [{"apiKey": key, "enabled": enabled} for key, enabled in units]})
    running = agent.start()
    agent.wait_running(running)
    for key, enabled in units:
        if enabled and key in sims.service.units:
            sims.wait_live(key, CONNECT_TIMEOUT)
    return running


def tail(key):
    """What stands for a unit's name until the service has told it: its key's last four."""
    return "…" + key[-4:]


def unit_lines(running):
    return marked_lines_from_stderr(running.stderr_path.read_text("utf-8", "replace"),
                                    UNIT_LINE_MARK)


def notices(running):
    return [unescape_printed(line) for line in marked_lines_from_stderr(
        running.stderr_path.read_text("utf-8", "replace"), NOTICE_LINE_MARK)]


def wait_unit_line(running, pattern, what):
    """The latest unit line that matches the pattern (a regular expression, whole line)."""
    def found():
        return [line for line in unit_lines(running) if re.fullmatch(pattern, line)]
    return eventually(found, what, CONNECT_TIMEOUT)[-1]


def line_of(title, state, error="Bez chyby", last_import="Zatím žádný import"):
    return " \\| ".join([re.escape(title), state, re.escape(error), last_import])


def keys_in_settings(agent):
    """(plain key, enabled) per unit of the settings file, in order: the file holds the keys
    protected on Windows, so they are told apart by their units' recorded names."""
    names = {name: key for key, (_, name) in UNITS.items()}
    return [(names.get(unit.get("name"), unit.get("name")), unit["enabled"])
            for unit in agent.settings()["units"]]


def test_each_unit_shows_its_state_and_last_import(agent, sims):
    running = start(agent, sims, [(ALPHA, True), (REFUSED, True), (GAMMA, False)])

    wait_unit_line(running, line_of(GREEN_MARK + "Účetní kancelář Alfa", f"Připojeno od {AT}"),
                   "the connected unit")
    wait_unit_line(running, line_of(RED_MARK + tail(REFUSED), f"Odmítnuto službou od {AT}",
                                    "Chyba: Neplatný API klíč"), "the refused unit")
    wait_unit_line(running, line_of(PAUSED_MARK + tail(GAMMA), "Pozastaveno"), "the paused unit")

    imported = sims.send(ALPHA, invoice_document(items=1))
    wait_unit_line(running, line_of(GREEN_MARK + "Účetní kancelář Alfa", f"Připojeno od {AT}",
                                    last_import=f"Poslední import: {AT}, doklad "
                                                f"{imported['documentNumber']}"),
                   "the last import")
    failed = sims.send(ALPHA, invoice_document(items=1) + "<!-- sim:pack-error -->")
    wait_unit_line(running, line_of(GREEN_MARK + "Účetní kancelář Alfa", f"Připojeno od {AT}",
                                    last_import=f"Poslední import selhal: {AT}, "
                                                + re.escape(failed["error"])),
                   "the failed import")
    assert running.is_running()


def test_notices_of_a_refusal_a_long_disconnection_the_return_and_failed_imports(agent, sims):
    running = start(agent, sims, [(ALPHA, True), (REFUSED, True)],
                    timings="notifyDisconnected=1500")
    refusal = (f"Jednotka odmítnuta: Služba odmítla API klíč jednotky {tail(REFUSED)}:\n"
               "Neplatný API klíč")
    eventually(lambda: refusal in notices(running), "the refusal's notice")

    # One failed import is told; another within ten minutes is not.
    failing = invoice_document(items=1) + "<!-- sim:pack-error -->"
    first = sims.send(ALPHA, failing)
    told = (f"Import dokladu selhal: Jednotka Účetní kancelář Alfa, požadavek "
            f"{first['requestId']}:\n{first['error']}")
    eventually(lambda: told in notices(running), "the failed import's notice")
    second = sims.send(ALPHA, failing)
    wait_unit_line(running, line_of(GREEN_MARK + "Účetní kancelář Alfa", f"Připojeno od {AT}",
                                    last_import=f"Poslední import selhal: {AT}, "
                                                + re.escape(second["error"])),
                   "the second failure in the menu")

    sims.restart_service(down_for=4)  # longer than the 1.5 s after which a unit is told of
    sims.wait_live(ALPHA, CONNECT_TIMEOUT)
    eventually(lambda: "Jednotka opět připojena: Jednotka Účetní kancelář Alfa je opět připojena."
               in notices(running), "the return's notice")
    told_all = notices(running)
    assert told_all[:2] == [refusal, told]
    assert re.fullmatch(r"Jednotka odpojena: Jednotka Účetní kancelář Alfa je odpojena od "
                        rf"{AT}\.(\n.*)?", told_all[2]), told_all
    assert len(told_all) == 4, told_all  # the refused unit's tries go on without another notice


def test_no_notice_when_the_user_turned_them_off(agent, sims):
    running = start(agent, sims, [(ALPHA, True), (REFUSED, True)], show_notify=False)
    wait_unit_line(running, line_of(RED_MARK + tail(REFUSED), f"Odmítnuto službou od {AT}",
                                    "Chyba: Neplatný API klíč"), "the refused unit")
    failed = sims.send(ALPHA, invoice_document(items=1) + "<!-- sim:pack-error -->")
    # A later refresh than the refusal's: its notice would be written by now.
    wait_unit_line(running, line_of(GREEN_MARK + "Účetní kancelář Alfa", f"Připojeno od {AT}",
                                    last_import=f"Poslední import selhal: {AT}, "
                                                + re.escape(failed["error"])),
                   "the failed import")
    assert notices(running) == []


# ---------------------------------------------------------------------------------------------
# The Windows agent's menu, driven with the keyboard as a user would

def drive(agent, *args):
    """What uidriver reports (one JSON line) for the command."""
    done = subprocess.run(["wine", str(UIDRIVER), *args, "--timeout", "30"], env=agent.env,
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=90)
    assert done.returncode == 0, done.stderr.decode("utf-8", "replace")
    return json.loads(done.stdout)


def drive_menu(agent, keys):
    """Keys pressed in the menu that is open."""
    subprocess.run(["wine", str(UIDRIVER), "menu", "--keys", keys, "--timeout", "20"],
                   env=agent.env, check=True, stdin=subprocess.DEVNULL, timeout=60)


def answer_question(agent, answer):
    """Answers the agent's Yes/No question; what it asked."""
    return Box(**drive(agent, "question", "--answer", answer))


def test_pause_resume_and_remove_from_the_menu(windows_agent, sims, screen):
    agent = windows_agent
    running = start(agent, sims, [(ALPHA, True), (BETA, True)])
    icon = screen.wait_for_disc(GREEN, "green with both units connected")
    eventually(lambda: keys_in_settings(agent) == [(ALPHA, True), (BETA, True)], "the names")

    press_in_tray_menu(agent, screen, icon, f"down*{MENU_FIRST_UNIT},right")
    screen.save("alfa-submenu")  # for the eyes: Wine keeps the texts to the agent's process
    drive_menu(agent, f"down*{UNIT_PAUSE},enter")
    eventually(lambda: keys_in_settings(agent) == [(ALPHA, False), (BETA, True)], "Alfa paused")
    eventually(lambda: sims.connections_of(ALPHA)[0].closed.is_set(), "Alfa's link closed")
    wait_unit_line(running, line_of(PAUSED_MARK + "Účetní kancelář Alfa", "Pozastaveno"),
                   "Alfa paused in the menu")
    icon = screen.wait_for_disc(GREEN, "green with the one enabled unit connected")

    choose_in_unit_menu(agent, screen, icon, 0, UNIT_PAUSE)  # now "Obnovit"
    eventually(lambda: keys_in_settings(agent) == [(ALPHA, True), (BETA, True)], "Alfa resumed")
    eventually(lambda: len(sims.connections_of(ALPHA)) == 2 and sims.service.live(ALPHA),
               "Alfa connected anew", CONNECT_TIMEOUT)

    choose_in_unit_menu(agent, screen, icon, 1, UNIT_REMOVE)
    assert answer_question(agent, "no") == Box(APP_NAME, REMOVE_QUESTION.format("Beta s.r.o."))
    choose_in_unit_menu(agent, screen, icon, 1, UNIT_REMOVE)
    answer_question(agent, "yes")
    eventually(lambda: keys_in_settings(agent) == [(ALPHA, True)], "Beta removed")
    eventually(lambda: all(c.closed.is_set() for c in sims.connections_of(BETA)),
               "Beta's link closed")
    assert len(sims.connections_of(BETA)) == 1, "the No left it connected"
    screen.save("after-removal")

    # One submenu is left above the rest of the menu.
    choose_in_tray_menu(agent, screen, icon, below_units(MENU_QUIT, 1))
    assert running.wait().code == 0
    assert running.boxes() == []
    assert [line[2:] for line in log_lines(agent) if line[4].startswith("Jednotka ")] == [
        ("INFO", "tv_…0001 Účetní kancelář Alfa", "Jednotka pozastavena"),
        ("INFO", "tv_…0001 Účetní kancelář Alfa", "Jednotka obnovena"),
        ("INFO", "tv_…0002 Beta s.r.o.", "Jednotka odebrána z nastavení")]


def test_a_unit_added_from_the_tray_gets_a_submenu_that_works(windows_agent, sims, screen):
    agent = windows_agent
    running = start(agent, sims, [(ALPHA, True)])
    icon = screen.wait_for_disc(GREEN, "green with Alfa connected")

    choose_in_tray_menu(agent, screen, icon, below_units(MENU_ADD_KEY, 1))
    running.answer_key_entry("ok", BETA)
    eventually(lambda: running.boxes() == [TRAY_KEY_ADDED], "the box about the added key")
    wait_unit_line(running, line_of(GREEN_MARK + "Beta s.r.o.", f"Připojeno od {AT}"),
                   "the added unit, connected")

    choose_in_unit_menu(agent, screen, icon, 1, UNIT_PAUSE)
    eventually(lambda: keys_in_settings(agent) == [(ALPHA, True), (BETA, False)], "Beta paused")


def test_notifications_switch_and_the_log_folder_from_the_menu(windows_agent, sims, screen):
    agent = windows_agent
    running = start(agent, sims, [(ALPHA, True), (REFUSED, True)], show_notify=False)
    icon = screen.wait_for_disc(ORANGE, "orange with one unit of two")

    choose_in_tray_menu(agent, screen, icon, below_units(MENU_NOTIFY, 2))
    eventually(lambda: agent.settings()["showNotify"] is True, "showNotify saved")

    choose_in_tray_menu(agent, screen, icon, below_units(MENU_LOGS, 2))
    drive(agent, "window", "--title", "logs")  # Explorer, showing the folder
    assert (agent.tmp_path / "localappdata" / "TORVAK" / "logs").is_dir()
    screen.save("log-folder")

    choose_in_tray_menu(agent, screen, icon, below_units(MENU_NOTIFY, 2))
    eventually(lambda: agent.settings()["showNotify"] is False, "showNotify cleared")
    assert running.is_running()


def test_a_refused_unit_shows_a_balloon(windows_agent, sims, screen, tmp_path):
    agent = windows_agent
    agent.write_settings({"serverUrl": sims.service_url, "showNotify": True,
                          "units": [{"apiKey": ALPHA, "enabled": True},
                                    {"apiKey": REFUSED, "enabled": True}]})
    agent.wait_running(agent.start())
    # Watched from the agent's start (its desktop is up by then): Wine shows a balloon for 10 s
    # only. Files, not pipes: the Wine services that a first program starts would inherit them.
    report, complaints = tmp_path / "balloon.json", tmp_path / "balloon.stderr"
    with open(report, "wb") as out, open(complaints, "wb") as err:
        watcher = subprocess.Popen(["wine", str(UIDRIVER), "balloon", "--timeout", "120"],
                                   env=agent.env, stdin=subprocess.DEVNULL, stdout=out, stderr=err)
    try:
        code = watcher.wait(timeout=150)
    finally:
        watcher.kill()
    assert code == 0, f"exit {code}: {complaints.read_text('utf-8', 'replace')}"
    shown = json.loads(report.read_text("utf-8"))["text"]
    assert shown == f"Služba odmítla API klíč jednotky {tail(REFUSED)}:\nNeplatný API klíč"
    screen.save("balloon")



def test_two_hundred_units_show_in_the_menu_and_the_agent_ends_as_they_authenticate(
        windows_agent, screen):
    """Each unit's authentication saves the settings, and a save protects every key: with 200
    units the settings stay busy for a minute or more under Wine. Neither the tray's units nor
    a request to end (Ctrl+C, the quit event) may wait for them."""
    agent = windows_agent
    keys = [f"tv_many{number:06d}" for number in range(200)]
    many = Simulators({key: (number, f"Jednotka {number}") for number, key in enumerate(keys)})
    try:
        # Never answered: these units are still authenticating when the agent is asked to end.
        many.run(lambda: many.service.silent_auth.update(keys[::10]))
        agent.write_settings({"serverUrl": many.service_url,
                              "units": [{"apiKey": key, "enabled": True} for key in keys]})
        running = agent.start()
        agent.wait_running(running)

        def units_shown():
            titles = {line.split(" | ")[0] for line in unit_lines(running)}
            return all({RED_MARK + tail(key), GREEN_MARK + f"Jednotka {number}"} & titles
                       for number, key in enumerate(keys))
        eventually(units_shown, "a submenu for each of 200 units", CONNECT_TIMEOUT)
        icon = eventually(lambda: screen.disc(ORANGE), "the icon of some units connected")
        press_in_tray_menu(agent, screen, icon, "escape")  # the menu opens, and closes again
        screen.save("many-units")

        running.end()  # not Ctrl+C: under Wine it may deadlock an agent that allocates (agents.py)
        assert running.wait().code == 0
    finally:
        many.close()
