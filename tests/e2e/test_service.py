"""The agent as a Windows service: registered, started, stopped and removed by the program
itself (--install-service...), its files in C:\\ProgramData\\TORVAK, ended through the agent's
normal end. Under Wine the service runs as the prefix's one user and lives only while some
ordinary Wine process runs, so a holder process keeps the prefix up while the test runs. What
only a real Windows shows (the LocalSystem account, the access list enforced, DPAPI scoped to
SYSTEM, recovery after a crash, the shutdown controls, the event log) is not seen here."""

import contextlib
import json
import os
import re
import shutil
import signal
import subprocess

import pytest

from agents import WINDOWS_AGENT, WINEPREFIX, Outcome, eventually, windows_path
from product import ALREADY_RUNNING
from simulators import Simulators, invoice_document

ALPHA = "tv_alpha00001"
BETA = "tv_beta000002"
UNITS = {ALPHA: (101, "Účetní kancelář Alfa"), BETA: (102, "Účetní kancelář Beta")}
CONNECT_TIMEOUT = 60  # Wine's first start of a service, on a loaded machine
SERVICE = "TORVAKAgent"
MACHINE_FOLDER = WINEPREFIX / "drive_c" / "ProgramData" / "TORVAK"

NOT_FROM_A_CONSOLE = (
    "Volba --service je pro Správce služeb Windows, ne pro spuštění z příkazového řádku. "
    "Službu nainstalujte příkazem torvak-agent --install-service, spustíte ji příkazem "
    "torvak-agent --start-service.\n").encode()
NOT_ON_LINUX = (
    "--service: služba Windows na Linuxu není. Agenta bez přihlášeného uživatele spusťte "
    "správcem služeb systému (např. systemd, viz README); běží pak jako obvykle.\n").encode()


@pytest.fixture
def sims():
    made = Simulators(UNITS)
    yield made
    made.close()


def wine_run(agent, *command):
    """A Windows program run by Wine itself: its exit code and output. Into a file, not a
    pipe: the Wine services that a first call starts would inherit a pipe and hold it open."""
    output = agent.tmp_path / "wine-run.out"
    with open(output, "wb") as out:
        code = subprocess.run(["wine", *command], env=agent.env, stdin=subprocess.DEVNULL,
                              stdout=out, stderr=subprocess.STDOUT, timeout=240).returncode
    return code, output.read_text("utf-8", "replace")


def run_directly(agent, *args):
    """The agent without the UI driver, whose desktop may still be starting after a test
    ended the prefix."""
    return wine_run(agent, str(WINDOWS_AGENT), *args)


def service_state(agent):
    """What Wine's sc.exe says of the service."""
    return wine_run(agent, "sc", "query", SERVICE)


def registered(agent):
    """The service's key in the registry as `reg query` prints it (what QueryServiceConfig
    reads: Wine's sc.exe has no "qc"), or "" when there is none."""
    code, output = wine_run(agent, "reg", "query",
                            f"HKLM\\System\\CurrentControlSet\\Services\\{SERVICE}")
    return output if code == 0 else ""


@pytest.fixture
def service_agent(windows_agent):
    """The Windows agent with a holder process keeping the prefix's services alive, and no
    service nor machine folder before or after the test (the prefix is shared). A test that
    starts the prefix again adds its new holder to `holders`: the service is removed while one
    still runs, since a prefix that is ending may keep a new process waiting."""
    windows_agent.holders = [start_holder(windows_agent.env)]

    def clean():
        code, output = run_directly(windows_agent, "--uninstall-service")
        assert code == 0, output
        shutil.rmtree(MACHINE_FOLDER, ignore_errors=True)

    clean()
    try:
        yield windows_agent
    finally:
        clean()
        for holder in windows_agent.holders:
            end_holder(holder)


def machine_log():
    path = MACHINE_FOLDER / "logs" / "agent.log"
    return path.read_bytes().decode("utf-8", "replace") if path.exists() else ""


def write_machine_settings(agent, sims):
    """The machine settings with ALPHA's key protected as the agent stores it (DPAPI), which
    the machine settings keep too; under Wine a blob opens for any account."""
    agent.write_settings({"serverUrl": sims.service_url, "units": []})
    assert agent.run("--add", ALPHA, "--quiet").code == 0
    assert agent.settings()["units"][0]["apiKey"].startswith("dpapi:")
    MACHINE_FOLDER.mkdir(parents=True)
    (MACHINE_FOLDER / "agent-config.json").write_bytes(agent.settings_file.read_bytes())


def start_holder(env):
    """An ordinary Wine process: while one runs, the prefix and its services live."""
    return subprocess.Popen(["wine", "cmd", "/c", "ping", "-n", "900", "127.0.0.1"], env=env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=True)


def end_holder(holder):
    with contextlib.suppress(ProcessLookupError):
        os.killpg(holder.pid, signal.SIGKILL)
    holder.wait()


def closes_of(sims, connection):
    return [e[3] for e in sims.service.events if e[1] == connection.number and e[2] == "closed"]


def test_the_service_runs_the_agent_from_the_machine_folder_and_ends_it_normally(service_agent,
                                                                                  sims):
    agent = service_agent
    write_machine_settings(agent, sims)

    installed = agent.run("--install-service")
    assert installed == Outcome(0, "Služba TORVAK Agent je nainstalována a běží.\n".encode(), [])
    config = registered(agent)
    assert re.search(r"\bStart\s+REG_DWORD\s+0x2\b", config), config  # SERVICE_AUTO_START
    assert re.search(r"\bObjectName\s+REG_SZ\s+LocalSystem\b", config), config
    command = re.search(r"\bImagePath\s+REG_(?:EXPAND_)?SZ\s+(.*)", config)[1].strip()
    assert command.lower() == f'"{windows_path(WINDOWS_AGENT)}" --service'.lower(), config

    sims.wait_live(ALPHA, CONNECT_TIMEOUT)
    assert sims.send(ALPHA, invoice_document(items=2))["success"] is True
    assert [r["path"] for r in sims.mserver.requests] == ["/xml"]
    eventually(lambda: "Agent spuštěn" in machine_log(), "the service's start line")
    assert "nastavení C:\\ProgramData\\TORVAK\\agent-config.json" in machine_log()
    # The unit's name came with its authentication; the key stays protected in the file.
    stored = eventually(lambda: [u for u in json.loads(
        (MACHINE_FOLDER / "agent-config.json").read_bytes())["units"] if u.get("name")],
        "the unit's name saved")
    assert stored[0]["apiKey"].startswith("dpapi:") and ALPHA not in stored[0]["apiKey"]

    # The user's agent, started meanwhile, finds the guard taken.
    assert agent.run() == Outcome(0, b"", [ALREADY_RUNNING])
    # The service answers on the control channel as the user's agent does; the self-test tells
    # how it is registered and where its settings are.
    status = agent.run("--status")
    assert status.code == 0, status
    shown = status.stdout.decode()
    assert "běží, režim služba Windows" in shown and "tv_…0001 – připojena" in shown, shown
    assert "Složka záznamů:  C:\\ProgramData\\TORVAK\\logs" in shown, shown
    diagnosed = agent.run("--diagnose").stdout.decode()
    assert re.search(r"Služba Windows:   nainstalována, běží \(proces \d+\)\n", diagnosed), diagnosed
    assert "  Účet:           LocalSystem\n" in diagnosed, diagnosed
    assert "  Spouštění:      automaticky\n" in diagnosed, diagnosed
    assert f"  Program:        {command}\n".lower() in diagnosed.lower(), diagnosed
    assert "  Nastavení:      C:\\ProgramData\\TORVAK\\agent-config.json\n" in diagnosed

    live = sims.service.live(ALPHA)
    stopped = agent.run("--stop-service")
    assert stopped == Outcome(0, "Služba TORVAK Agent je zastavena.\n".encode(), [])
    assert "Agent končí" in machine_log()
    assert live.closed.is_set() and closes_of(sims, live) == [1000]
    code, state = service_state(agent)
    assert code == 0 and "STOPPED" in state, state

    removed = agent.run("--uninstall-service")
    assert removed == Outcome(0, "Služba TORVAK Agent je odebrána.\n".encode(), [])
    assert registered(agent) == ""
    assert "Služba Windows:   není nainstalována\n" in agent.run("--diagnose").stdout.decode()


def test_keys_go_to_the_installed_service_and_a_users_units_move_over(service_agent, sims):
    agent = service_agent
    agent.write_settings({"serverUrl": sims.service_url, "units": []})
    # No service yet: the key goes to this user's settings, as ever.
    assert agent.run("--add", BETA, "--quiet").code == 0
    users_own = agent.settings_file.read_bytes()
    MACHINE_FOLDER.mkdir(parents=True)
    (MACHINE_FOLDER / "agent-config.json").write_text(
        json.dumps({"serverUrl": sims.service_url, "units": []}))
    assert agent.run("--install-service").code == 0

    added = agent.run("--add", ALPHA, "--quiet")
    assert added == Outcome(0, "TORVAK Agent: API klíč byl přidán.\n".encode(), [])
    sims.wait_live(ALPHA, CONNECT_TIMEOUT)
    moved = agent.run("--move-units-to-service")
    assert moved == Outcome(0, "Převzato jednotek: 1, již přítomných: 0.\n".encode(), [])
    sims.wait_live(BETA, CONNECT_TIMEOUT)
    again = agent.run("--move-units-to-service")
    assert again == Outcome(0, "Převzato jednotek: 0, již přítomných: 1.\n".encode(), [])

    assert agent.settings_file.read_bytes() == users_own, "the user's settings stay as they were"
    machine = (MACHINE_FOLDER / "agent-config.json").read_bytes()
    assert ALPHA.encode() not in machine and BETA.encode() not in machine, machine
    assert [u["apiKey"][:6] for u in json.loads(machine)["units"]] == ["dpapi:", "dpapi:"]


def test_an_installed_service_starts_with_the_prefix_and_nobody_logged_on(service_agent, sims):
    agent = service_agent
    write_machine_settings(agent, sims)
    assert agent.run("--install-service").code == 0
    first = sims.wait_live(ALPHA, CONNECT_TIMEOUT)
    # Every Wine process of the prefix ends, the service with them, as at a power cut; the
    # next ordinary process starts the prefix again, and Windows' automatic start with it.
    subprocess.run(["wineserver", "-k"], env=agent.env, check=False, timeout=120)
    subprocess.run(["wineserver", "-w"], env=agent.env, check=False, timeout=120)
    eventually(lambda: first.closed.is_set(), "the first connection's end", CONNECT_TIMEOUT)
    agent.holders.append(start_holder(agent.env))
    again = eventually(lambda: [c for c in sims.service.connections
                                if c.key == ALPHA and c.authenticated and c is not first],
                       "the service's own start", CONNECT_TIMEOUT)
    assert again and sims.send(ALPHA, invoice_document(items=1))["success"] is True


def test_a_second_install_updates_the_service_and_start_and_stop_are_idempotent(service_agent):
    agent = service_agent
    # No units: the service runs with none and connects nowhere.
    assert agent.run("--install-service").code == 0
    again = agent.run("--install-service")
    assert again == Outcome(0, "Služba TORVAK Agent je nainstalována a běží.\n".encode(), [])
    assert agent.run("--start-service") == Outcome(0, "Služba TORVAK Agent běží.\n".encode(), [])
    for _ in range(2):
        assert agent.run("--stop-service") == Outcome(
            0, "Služba TORVAK Agent je zastavena.\n".encode(), [])
    assert agent.run("--start-service") == Outcome(0, "Služba TORVAK Agent běží.\n".encode(), [])
    assert (MACHINE_FOLDER / "logs" / "agent.log").exists()


def test_a_service_started_while_the_users_agent_runs_stops_with_its_own_code(service_agent):
    agent = service_agent
    # A unit, so that nothing asks for a first key, on a loopback port where nothing listens.
    agent.write_settings({"serverUrl": "ws://127.0.0.1:9/api/agent/ws",
                          "units": [{"apiKey": ALPHA, "enabled": True}]})
    users = agent.start()
    agent.wait_running(users)
    installed = agent.run("--install-service")
    assert installed.code == 1, installed
    assert "hned skončila (kód 2)" in installed.stdout.decode(), installed
    assert "už běží jiný TORVAK Agent" in machine_log()
    assert users.is_running()


def test_units_move_only_to_an_installed_service(agent):
    agent.write_settings({"serverUrl": "ws://127.0.0.1:1/api/agent/ws", "units": []})
    moved = agent.run("--move-units-to-service")
    assert moved == Outcome(
        3, "Služba TORVAK Agent není nainstalována, jednotky nemá kdo převzít.\n".encode(), [])


def test_the_service_option_is_for_the_service_manager_only(agent):
    expected = NOT_FROM_A_CONSOLE if agent.name == "windows" else NOT_ON_LINUX
    assert agent.run("--service") == Outcome(1, expected, [])
