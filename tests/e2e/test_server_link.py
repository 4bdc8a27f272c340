"""The agent against the service and mServer simulators: it connects and authenticates every
enabled unit, keeps them connected across a service restart, imports documents and tests the
mServer when the service asks, and ends cleanly on Ctrl+C."""

import base64
import json
import socket
import time

import pytest

from agents import (STATUS_LINE_MARK, TRAY_LINE_MARKS, UNIT_LINE_MARK, eventually,
                    status_lines_from_stderr)
from product import MAYBE_IMPORTED
from simulators import Simulators, invoice_document

ALPHA = "tv_alpha00001"
BETA = "tv_beta000002"
DISABLED = "tv_gamma00003"  # known to the service, switched off in the settings
REFUSED = "tv_unknown004"  # unknown to the service

UNITS = {ALPHA: (101, "Účetní kancelář Alfa"), BETA: (102, "Beta s.r.o."),
         DISABLED: (103, "Gama")}

CONNECT_TIMEOUT = 60  # Wine's first start, on a loaded machine

INVOICE = invoice_document(items=3)


@pytest.fixture
def sims():
    made = Simulators(UNITS)
    yield made
    made.close()


def unit(key, enabled=True):
    return {"apiKey": key, "enabled": enabled}


def start_connected(agent, sims, units):
    agent.write_settings({"serverUrl": sims.service_url, "units": units})
    running = agent.start()
    agent.wait_running(running)
    for entry in units:
        if entry["enabled"] and entry["apiKey"] in sims.service.units:
            sims.wait_live(entry["apiKey"], CONNECT_TIMEOUT)
    return running


def recorded_units(agent):
    return {(u["unitId"], u.get("name")) for u in agent.settings()["units"] if u.get("unitId")}


def test_every_enabled_unit_connects_and_is_recorded(agent, sims):
    running = start_connected(agent, sims,
                              [unit(ALPHA), unit(BETA), unit(DISABLED, False), unit(REFUSED)])

    eventually(lambda: sims.connections_of(REFUSED), "an attempt with the refused key")
    assert sims.connections_of(DISABLED) == []
    first = sims.connections_of(ALPHA)[0]
    assert first.auth == {"type": "auth", "apiKey": ALPHA, "version": "1.5.0",
                          "os": "windows/amd64" if agent.name == "windows" else "linux/amd64"}
    assert first.ws.request_headers["User-Agent"] == "TORVAK-Agent/1.5.0"
    # The service's id and name land in the settings file.
    eventually(lambda: recorded_units(agent) == {(101, "Účetní kancelář Alfa"), (102, "Beta s.r.o.")},
               "unit ids and names in the settings file")
    assert [u["enabled"] for u in agent.settings()["units"]] == [True, True, False, True]
    assert running.is_running()


def test_answers_the_service_ping_with_pong(agent, sims):
    start_connected(agent, sims, [unit(ALPHA)])
    connection = sims.wait_live(ALPHA)
    sims.call(connection.ws.send(json.dumps({"type": "ping"})))

    def pongs():
        return [e for e in sims.service.events
                if e[1] == connection.number and e[2] == "message" and e[3] == {"type": "pong"}]
    eventually(pongs, "a pong")


def test_reconnects_after_the_service_restarts(agent, sims):
    start_connected(agent, sims, [unit(ALPHA), unit(BETA)])
    before = {key: sims.wait_live(key).number for key in (ALPHA, BETA)}

    sims.restart_service()

    for key in (ALPHA, BETA):
        again = sims.wait_live(key, CONNECT_TIMEOUT)
        assert again.number > before[key]


def tray_shown(running, state, unit_lines):
    """The tray's lines show `state`, then a line for each unit starting as in `unit_lines`
    (the tray writes a unit's line when it changes, after the state): the tray has finished
    showing the change."""
    lines = [line for line in running.stderr_path.read_text("utf-8", "replace").splitlines()
             if line.startswith(TRAY_LINE_MARKS)]
    states = [at for at, line in enumerate(lines) if line == STATUS_LINE_MARK + state]
    after = lines[states[-1] + 1:] if states else []
    return bool(states) and all(any(line.startswith(UNIT_LINE_MARK + start) for line in after)
                                for start in unit_lines)


def test_ctrl_c_ends_the_agent_cleanly(agent, sims):
    units = [unit(ALPHA), unit(BETA), unit(DISABLED, False)]
    running = start_connected(agent, sims, units)
    eventually(lambda: len(recorded_units(agent)) == 2, "unit ids in the settings file")
    connected = [f"\U0001F7E2 {UNITS[key][1]} | Připojeno" for key in (ALPHA, BETA)]
    eventually(lambda: tray_shown(running, "TORVAK Agent - Připojeno: 2/2 jednotek | 2/2 "
                                  "jednotek připojeno", connected), "both units in the tray")
    settings = agent.settings_snapshot()

    # With its saves done and the tray's lines written, the agent is quiet until its first ping
    # (under Wine a Ctrl+C that lands amid an allocation deadlocks it, see tests/e2e/README.md).
    running.interrupt()

    assert running.wait().code == 0
    assert agent.settings_snapshot() == settings
    for key in (ALPHA, BETA):
        assert all(c.closed.is_set() for c in sims.connections_of(key))


@pytest.mark.parametrize("delay", [0.05, 0.5])
def test_an_end_amid_the_saves_of_many_units_leaves_no_temporary_file(agent, delay):
    """Each "auth_ok" saves the settings; the end of the agent must not cut a save between its
    temporary file and the rename."""
    keys = [f"tv_unit{number:06d}" for number in range(200)]
    many = Simulators({key: (number, f"Jednotka {number}") for number, key in enumerate(keys)})
    try:
        running = start_connected(agent, many, [unit(key) for key in keys])
        eventually(lambda: len(many.authenticated_keys()) == len(keys), "every unit authenticated",
                   CONNECT_TIMEOUT)
        time.sleep(delay)

        running.end()

        assert running.wait().code == 0
        assert agent.settings_folder_names() == ["agent-config.json"]
        assert len(agent.settings()["units"]) == len(keys)
    finally:
        many.close()


def test_native_status_lines_follow_the_connections(native_agent, sims):
    running = start_connected(native_agent, sims, [unit(ALPHA), unit(REFUSED)])

    def lines():
        return status_lines_from_stderr(running.stderr_path.read_text("utf-8"))
    eventually(lambda: "TORVAK Agent - Připojeno: 1/2 jednotek | 1/2 jednotek připojeno" in lines(),
               "the status line for one of two units")


def test_send_imports_a_czech_invoice(agent, sims):
    start_connected(agent, sims, [unit(ALPHA)])

    result = sims.send(ALPHA, INVOICE)

    assert result == {"type": "result", "requestId": result["requestId"], "success": True,
                      "pohodaId": "1001", "documentNumber": "250100001",
                      "message": "Dokument úspěšně importován jako 250100001"}
    (request,) = sims.mserver.requests
    assert (request["method"], request["path"]) == ("POST", "/xml")
    expected = INVOICE.replace('encoding="UTF-8"', 'encoding="Windows-1250"', 1).encode("cp1250")
    assert request["body"] == expected
    headers = {name.decode(): value.decode() for name, value in request["headers"]}
    assert headers["STW-Application"] == "TORVAK OCR"
    assert headers["STW-Authorization"] == "Basic " + base64.b64encode(b"Admin:heslo").decode()
    assert headers["Content-Type"] == "text/xml"


def test_send_reports_the_mserver_refusal(agent, sims):
    start_connected(agent, sims, [unit(ALPHA)])

    result = sims.send(ALPHA, INVOICE + "<!-- sim:pack-refused -->")

    assert (result["success"], result["error"]) == (
        False, "Uživatel není oprávněn importovat XML soubory.")


def test_test_answers_with_the_name_the_mserver_gives(agent, sims):
    start_connected(agent, sims, [unit(ALPHA)])

    result = sims.test(ALPHA)

    assert result == {"type": "result", "requestId": result["requestId"], "success": True,
                      "message": "Spojení OK", "server": "POHODA mServer", "status": "running"}
    (request,) = sims.mserver.requests
    assert (request["method"], request["path"]) == ("GET", "/status")
    # No credentials of any kind on a test.
    assert not any(name.lower().startswith(b"stw-") or name.lower() == b"authorization"
                   for name, _ in request["headers"])


def closed_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@pytest.mark.parametrize("mode, error, status", [
    ("status-401", "Neplatné přihlašovací údaje do Pohody", 401),
    ("status-403", "Uživatel nemá právo na import do této účetní jednotky", 403),
    ("status-500", "HTTP chyba 500", 500),
    ("item-error", "Položka AD001: chybí <inv:partnerIdentity>\noprav & pošli znovu", None),
    ("pack-error", "Doklad s tímto číslem již existuje.", None),
    ("warning-0", "Import se nezdařil", None),
    ("empty-200", "Import se nezdařil", None),
    ("wrong-password", "Neplatné přihlašovací údaje do Pohody", 401),
    ("down", "mServer není spuštěný nebo je nedostupný", None),
])
def test_send_reports_each_mserver_failure(agent, sims, mode, error, status):
    start_connected(agent, sims, [unit(ALPHA)])
    mserver = sims.mserver_config
    if mode == "wrong-password":
        mserver["password"] = "spatne"
    elif mode == "down":
        mserver["port"] = closed_port()

    result = sims.send(ALPHA, INVOICE + f"<!-- sim:{mode} -->", mserver)

    expected = {"type": "result", "requestId": result["requestId"], "success": False,
                "error": error}
    if status:
        expected["httpStatus"] = status
    assert result == expected


def test_a_result_is_kept_across_a_reconnect(agent, sims):
    """The connection drops while the mServer imports: the result must still reach the service,
    on the next connection, after its "auth_ok" (else the service would send the document again
    and it would be imported twice)."""
    start_connected(agent, sims, [unit(ALPHA)])
    first = sims.wait_live(ALPHA)
    sims.mserver.slow_seconds = 3
    message = {"type": "send", "requestId": "held-1", "xml": INVOICE + "<!-- sim:slow -->",
               "mserver": sims.mserver_config}
    pending = sims.submit(sims.service.request(ALPHA, message, 60))
    eventually(lambda: sims.mserver.requests, "the import at the mServer")

    sims.call(sims.service.close(ALPHA, 1006))

    result = pending.result(90)
    assert (result["success"], result["documentNumber"]) == (True, "250100001")
    (delivered,) = [e for e in sims.service.events
                    if e[2] == "message" and e[3].get("requestId") == "held-1"]
    assert delivered[1] > first.number
    later = [e for e in sims.service.events if e[1] == delivered[1]]
    kinds = [e[2] if e[2] != "message" else e[3]["type"] for e in later]
    assert kinds.index("result") > kinds.index("auth")
    assert len(sims.mserver.requests) == 1  # imported once


def with_timings(agent, timings):
    """The agent's time limits shortened through its developer setting (milliseconds)."""
    agent.env = {**agent.env, "TORVAK_TIMINGS": timings}


def test_a_service_silent_past_the_read_limit_is_left_and_reached_again(agent, sims):
    with_timings(agent, "read=1500,backoffFirst=200")
    sims.service.silent_keys = {ALPHA}  # authenticates, then never sends a thing
    start_connected(agent, sims, [unit(ALPHA)])

    eventually(lambda: len([c for c in sims.connections_of(ALPHA) if c.authenticated]) >= 2,
               "a new authenticated connection after the silence", CONNECT_TIMEOUT)
    first = sims.connections_of(ALPHA)[0]
    assert first.closed.is_set()


def test_a_slow_mserver_is_given_up_at_the_import_limit(agent, sims):
    with_timings(agent, "import=1000")
    sims.mserver.slow_seconds = 5
    start_connected(agent, sims, [unit(ALPHA)])

    result = sims.send(ALPHA, INVOICE + "<!-- sim:slow -->")

    # It went out: POHODA may hold it all the same.
    assert (result["success"], result["error"]) == (
        False, "Spojení vypršelo - zkontrolujte síťové nastavení. " + MAYBE_IMPORTED)
