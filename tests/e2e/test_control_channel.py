"""The agent's local control channel: `torvak-agent --status` against a running agent (its lines
and exit codes) and without one, and a raw client (a Unix socket natively, the named pipe through
`uidriver pipe-send` under Wine) that sends garbage, an oversized message and a pause. Refusals
come back as answers, and the agent goes on serving and importing."""

import itertools
import json
import re
import socket
import subprocess
from pathlib import Path

import pytest

from agents import READY_TIMEOUT, UIDRIVER, eventually, windows_path
from simulators import Simulators, invoice_document

ALPHA = "tv_alpha00001"
GAMMA = "tv_gamma00003"  # switched off in the settings
REFUSED = "tv_unknown004"  # unknown to the service
UNITS = {ALPHA: (101, "Účetní kancelář Alfa")}
CONNECT_TIMEOUT = 60  # Wine's first start, on a loaded machine
PIPE = "\\\\.\\pipe\\TORVAKAgent"
MAX_MESSAGE = 64 * 1024
NO_AGENT = 3  # --status's exit code when no agent answers

DATE = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC"

_messages = itertools.count(1)


@pytest.fixture
def sims():
    made = Simulators(UNITS)
    yield made
    made.close()


def start(agent, sims, units):
    """The agent with these units ((key, enabled) pairs), once every enabled known unit is
    connected."""
    agent.write_settings({"serverUrl": sims.service_url,
                          "units": [{"apiKey": key, "enabled": enabled} for key, enabled in units]})
    running = agent.start()
    agent.wait_running(running)
    for key, enabled in units:
        if enabled and key in sims.service.units:
            sims.wait_live(key, CONNECT_TIMEOUT)
    return running


def raw_request(agent, message):
    """One message to the running agent's control channel as any local program could send it;
    the answer's bytes."""
    if agent.name == "native":
        path = Path(agent.env["XDG_RUNTIME_DIR"]) / "torvak-agent.sock"
        with socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET) as client:
            client.settimeout(READY_TIMEOUT)
            client.connect(str(path))
            client.send(message)
            return client.recv(1 << 20)
    sent = agent.tmp_path / f"message-{next(_messages)}"
    sent.write_bytes(message)
    answer = sent.with_suffix(".answer")
    # No pipes: the Wine services that a first call starts would inherit them.
    with open(answer, "wb") as out:
        code = subprocess.run(["wine", str(UIDRIVER), "pipe-send", PIPE, windows_path(sent)],
                              env=agent.env, stdin=subprocess.DEVNULL, stdout=out,
                              stderr=subprocess.STDOUT, timeout=READY_TIMEOUT + 30).returncode
    assert code == 0, answer.read_text("utf-8", "replace")
    return answer.read_bytes().removesuffix(b"\n")


def ask(agent, request):
    return json.loads(raw_request(agent, json.dumps(request).encode()))


def handle_of(agent, masked_key):
    units = ask(agent, {"type": "status"})["units"]
    return next(unit["unit"] for unit in units if unit["key"] == masked_key)


def status(agent):
    outcome = agent.run("--status")
    assert outcome.boxes == []
    return outcome.code, outcome.stdout.decode().splitlines()


def log_folder(agent):
    folder = agent.journal_folder() / "logs"
    return windows_path(folder) if agent.name == "windows" else str(folder)


def test_status_lists_every_unit_and_passes_only_when_every_enabled_one_is_connected(agent, sims):
    start(agent, sims, [(ALPHA, True), (GAMMA, False), (REFUSED, True)])

    def refused_shown():
        code, lines = status(agent)
        return (code, lines) if any("odmítnuta službou" in line for line in lines) else None
    code, lines = eventually(refused_shown, "the refused unit in --status", CONNECT_TIMEOUT)

    assert code == 1, lines
    assert lines[:3] == ["TORVAK Agent v1.5.0 – běží, režim uživatelský",
                         "Složka záznamů:  " + log_folder(agent),
                         "Účetní jednotky: 3"]
    patterns = [
        rf"  Účetní kancelář Alfa – tv_…0001 – připojena od {DATE} – bez chyby – "
        r"zatím žádný import",
        r"  \(zatím bez názvu\) – tv_…0003 – pozastavena",
        rf"  \(zatím bez názvu\) – tv_…n004 – odmítnuta službou od {DATE} – "
        r"chyba: Neplatný API klíč – zatím žádný import",
        r"Výsledek: připojeno 1 z 2 zapnutých jednotek\.",
    ]
    assert len(lines) == 7, lines
    for line, pattern in zip(lines[3:], patterns):
        assert re.fullmatch(pattern, line), (line, pattern)
    for key in (ALPHA, GAMMA, REFUSED):
        assert key not in "\n".join(lines)

    # Paused through the channel, the refused unit no longer counts; an import shows.
    answer = ask(agent, {"type": "pause", "unit": handle_of(agent, "tv_…n004")})
    assert answer == {"ok": True, "message": "Jednotka pozastavena."}
    assert [unit["enabled"] for unit in agent.settings()["units"]] == [True, False, False]
    imported = sims.send(ALPHA, invoice_document(items=1))
    assert imported["success"] is True
    code, lines = status(agent)
    assert code == 0, lines
    assert re.fullmatch(rf"  Účetní kancelář Alfa – tv_…0001 – připojena od {DATE} – bez chyby – "
                        rf"poslední import {DATE}, doklad {re.escape(imported['documentNumber'])}",
                        lines[3]), lines
    assert lines[5:] == ["  (zatím bez názvu) – tv_…n004 – pozastavena",
                         "Výsledek: všechny zapnuté jednotky jsou připojeny."]


def test_status_without_an_agent_says_so_with_its_own_code(agent):
    outcome = agent.run("--status")
    assert (outcome.code, outcome.boxes) == (NO_AGENT, [])
    assert outcome.stdout.decode() == "TORVAK Agent neběží: jeho řídicí kanál nikdo neobsluhuje.\n"


def test_garbage_and_oversized_messages_are_refused_and_the_agent_goes_on(agent, sims):
    running = start(agent, sims, [(ALPHA, True)])
    cases = [
        (b"garbage", "bad_request"),
        (b"", "bad_request"),
        (b"[]", "bad_request"),
        (b'{"type":"pause"}', "bad_request"),
        (b'{"type":"pause","unit":["x"]}', "bad_request"),
        (b'{"type":"reboot"}', "unknown_type"),
        (b'{"type":"pause","unit":"' + ALPHA.encode() + b'"}', "no_such_unit"),
        (b"\xff\xfe{" * 1000, "bad_request"),
        (b'{"type":"status","pad":"' + b"x" * MAX_MESSAGE + b'"}', "too_large"),
        (b"x" * (3 * MAX_MESSAGE), "too_large"),
    ]
    for message, error in cases:
        answer = json.loads(raw_request(agent, message))
        assert answer["ok"] is False and answer["error"] == error, (message[:40], answer)
        assert answer["message"], answer

    assert running.is_running()
    units = ask(agent, {"type": "status"})["units"]
    assert [(unit["key"], unit["state"]) for unit in units] == [("tv_…0001", "connected")]
    imported = sims.send(ALPHA, invoice_document(items=1))
    assert imported["success"] is True
    assert [unit["enabled"] for unit in agent.settings()["units"]] == [True]


def test_pause_through_the_channel_closes_the_connection_and_resume_opens_it(agent, sims):
    start(agent, sims, [(ALPHA, True)])
    live = sims.wait_live(ALPHA)
    unit = handle_of(agent, "tv_…0001")

    assert ask(agent, {"type": "pause", "unit": unit})["ok"] is True
    eventually(live.closed.is_set, "the paused unit's connection closed")
    assert agent.settings()["units"][0]["enabled"] is False
    assert ask(agent, {"type": "status"})["units"][0]["state"] == "paused"

    assert ask(agent, {"type": "resume", "unit": unit})["ok"] is True
    again = sims.wait_live(ALPHA, CONNECT_TIMEOUT)
    assert again is not live
    assert agent.settings()["units"][0]["enabled"] is True
