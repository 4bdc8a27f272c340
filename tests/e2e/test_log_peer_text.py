"""What the service and the mServer send, as the log and the tray's lines show it: a unit's name
of kilobytes cut in the log so that each line keeps its event, the controls that reorder a line
or start another (a right-to-left override, a line separator) escaped, and a credential an
mServer's note quotes masked. And a log folder deleted while the agent runs is made again."""

import re
import shutil

import pytest

from agents import UNIT_LINE_MARK, eventually, marked_lines_from_stderr
from simulators import Simulators, invoice_document
from test_log import assert_in_order, log_folder, log_lines, stop

KEY = "tv_hostile001"
CONNECT_TIMEOUT = 60  # Wine's first start, on a loaded machine
# Shown raw, the override would show the rest of every line of the unit backwards, and the
# separator would start a forged line in many viewers. (No "]": the log's unit ends at one.)
NAME_HEAD = "Alfa\u202e(cimrof)\u2028Dokument odeslán: "
NAME = NAME_HEAD + "n" * 4096
SHOWN_HEAD = r"Alfa\u202e(cimrof)\u2028Dokument odeslán: "
# The log's cut counts the name's characters, the escapes being one each.
LOG_UNIT = "tv_…e001 " + SHOWN_HEAD + "n" * (64 - len(NAME_HEAD)) + "…"
CREDENTIAL = "dXNlcjpwYXNz"  # "user:pass", the mServer user of these tests
RAW = ["\u202e", "\u2028"]


@pytest.fixture
def sims():
    made = Simulators({KEY: (301, NAME)})
    made.mserver.user, made.mserver.password = "user", "pass"
    yield made
    made.close()


@pytest.fixture
def plain_sims():
    made = Simulators({KEY: (301, "Alfa")})
    yield made
    made.close()


def start(agent, sims):
    agent.write_settings({"serverUrl": sims.service_url,
                          "units": [{"apiKey": KEY, "enabled": True}]})
    running = agent.start()
    agent.wait_running(running)
    sims.wait_live(KEY, CONNECT_TIMEOUT)
    return running


def send(sims, request_id):
    message = {"type": "send", "requestId": request_id, "xml": invoice_document(items=1),
               "mserver": sims.mserver_config}
    return sims.call(sims.service.request(KEY, message, 60))


def request_name(sims, request_id):
    return rf"Požadavek „{request_id}“ \(send, mServer 127\.0\.0\.1:{sims.mserver.port}\)"


def unit_lines(running):
    return marked_lines_from_stderr(running.stderr_path.read_bytes().decode(), UNIT_LINE_MARK)


def test_peer_text_neither_hides_the_event_nor_forges_a_line(agent, sims):
    running = start(agent, sims)
    imported = send(sims, "peer-1")
    sims.mserver.echo_authorization = True
    refused = send(sims, "peer-2")
    # The tray's line of the connected unit: its name escaped, and cut as the menu cuts it.
    shown = eventually(lambda: [line for line in unit_lines(running)
                                if line.startswith("\U0001F7E2 " + SHOWN_HEAD)],
                       "the unit's [jednotka] line")
    stop(running)

    assert imported["success"] is True
    assert refused["success"] is False
    assert refused["error"] == f"Odmítnuto: STW-Authorization: Basic {CREDENTIAL}"  # told whole
    assert re.match(re.escape("\U0001F7E2 " + SHOWN_HEAD) + r"n+… \| Připojeno od ", shown[0])
    content = (log_folder(agent) / "agent.log").read_bytes()
    for raw in [*RAW, CREDENTIAL]:
        assert raw.encode() not in content, f"{raw!r} in agent.log"
    assert_in_order(log_lines(agent), [
        ("INFO", LOG_UNIT, "Přihlášeno jako jednotka 301"),
        ("INFO", LOG_UNIT, request_name(sims, "peer-1") +
         rf": naimportováno jako doklad {imported['documentNumber']} za \d+ ms"),
        ("ERROR", LOG_UNIT, request_name(sims, "peer-2") +
         r": chyba za \d+ ms: Odmítnuto: STW-Authorization: Basic \*\*\*"),
    ])
    for path in (running.stdout_path, running.stderr_path):
        printed = path.read_bytes() if path.exists() else b""
        for raw in RAW:
            assert raw.encode() not in printed, f"{raw!r} in {path.name}"


def test_a_log_folder_deleted_while_the_agent_runs_is_made_again(agent, plain_sims):
    sims = plain_sims
    running = start(agent, sims)
    folder = log_folder(agent)
    logged_on = "Přihlášeno jako jednotka 301\n".encode()
    eventually(lambda: (folder / "agent.log").exists() and
               logged_on in (folder / "agent.log").read_bytes(), "the unit's log-on in the log")
    shutil.rmtree(folder)
    assert send(sims, "after-1")["success"] is True
    stop(running)

    lines = log_lines(agent)
    assert_in_order(lines, [
        ("INFO", "tv_…e001 Alfa", request_name(sims, "after-1") + " přijat"),
        ("INFO", "tv_…e001 Alfa",
         request_name(sims, "after-1") + r": naimportováno jako doklad \d+ za \d+ ms"),
        ("INFO", "", "Agent končí: .*"),
    ])
    assert not any("Přihlášeno" in line[4] for line in lines), "the deleted lines came back"
    assert "Protokol agenta" not in running.stderr_path.read_bytes().decode()
