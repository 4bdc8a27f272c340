"""The agent's log (agent.log in the "logs" folder of the local data folder): one line per event
with the local time and its offset, the level and the unit shown by its key's tail and name;
never a key, a password, the credentials or the document; rotated at 1 MiB with five older
files kept; and an agent that cannot write it runs on, saying so once on standard error."""

import base64
import contextlib
import datetime
import json
import os
import re
import zoneinfo

import pytest

from agents import FULL_DISK, eventually, mounted_for, windows_path
from simulators import Simulators, invoice_document
from test_delivery import huge_note_answer, pause_reading, unread_bytes

ALPHA = "tv_alpha00001"
REFUSED = "tv_unknown004"  # unknown to the service
UNITS = {ALPHA: (101, "Účetní kancelář Alfa")}
ALPHA_UNIT = "tv_…0001 Účetní kancelář Alfa"
PASSWORD = "Heslo-Q7x9-tajné"
WRONG_PASSWORD = "Spatne-heslo-K2m4"
COMPANY = "Dodavatel Vx5r s.r.o."
DOCUMENT_TEXT = "Tajná položka Z3k8"
ZONE = "Europe/Prague"  # a zone with an offset and summer time, whatever the machine's is
CONNECT_TIMEOUT = 60  # Wine's first start, on a loaded machine
ROTATE_AT = 1 << 20

LINE = re.compile(r"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}([+-]\d\d:\d\d)) (INFO |WARN |ERROR) "
                  r"(?:\[([^\]]*)\] )?(.*)")


@pytest.fixture
def sims():
    made = Simulators(UNITS)
    made.mserver.password = PASSWORD
    yield made
    made.close()


def log_folder(agent):
    return agent.journal_folder() / "logs"


def log_lines(agent):
    """(time, offset, level, unit, text) of each line of agent.log."""
    lines = []
    for line in (log_folder(agent) / "agent.log").read_bytes().decode().split("\n")[:-1]:
        match = LINE.fullmatch(line)
        assert match, f"not a log line: {line!r}"
        time, offset, level, unit, text = match.groups()
        lines.append((time, offset, level.strip(), unit or "", text))
    return lines


def start(agent, sims, units, **env):
    agent.env = {**agent.env, **env}
    agent.write_settings({"serverUrl": sims.service_url,
                          "units": [{"apiKey": key, "enabled": True} for key in units]})
    running = agent.start()
    agent.wait_running(running)
    sims.wait_live(ALPHA, CONNECT_TIMEOUT)
    return running


def stop(running):
    running.end()
    assert running.wait().code == 0


def settings_path(agent):
    if agent.name == "windows":
        return windows_path(agent.settings_file)
    return str(agent.settings_file)


def send_message(sims, request_id, password=PASSWORD):
    return {"type": "send", "requestId": request_id,
            "xml": invoice_document(items=2, company=COMPANY, text=DOCUMENT_TEXT),
            "mserver": {**sims.mserver_config, "password": password}}


def assert_in_order(lines, expected):
    """Each expected (level, unit, text pattern) matches a line after the one before it."""
    position = 0
    for level, unit, pattern in expected:
        for index in range(position, len(lines)):
            _, _, line_level, line_unit, text = lines[index]
            if (line_level, line_unit) == (level, unit) and re.fullmatch(pattern, text):
                position = index + 1
                break
        else:
            shown = "\n".join(" ".join(line[2:]) for line in lines[position:])
            raise AssertionError(f"no {level} [{unit}] {pattern!r} after line {position}:\n{shown}")


def test_the_log_tells_a_connect_a_refusal_the_requests_and_a_reconnect(agent, sims):
    running = start(agent, sims, [ALPHA, REFUSED], TZ=ZONE)
    eventually(lambda: sims.connections_of(REFUSED), "an attempt with the refused key")
    assert sims.call(sims.service.request(ALPHA, send_message(sims, "log-1"), 60))["success"]
    failed = sims.call(sims.service.request(ALPHA, send_message(sims, "log-2", WRONG_PASSWORD), 60))
    assert failed["httpStatus"] == 401
    sims.call(sims.service.request(ALPHA, send_message(sims, "log-1"), 60))  # sent again
    first = sims.wait_live(ALPHA).number
    sims.call(sims.service.close(ALPHA, 4000))
    eventually(lambda: sims.service.live(ALPHA) and sims.service.live(ALPHA).number > first,
               "the next connection", CONNECT_TIMEOUT)
    stop(running)

    lines = log_lines(agent)
    facts = rf"TORVAK Agent 1\.5\.0, proces \d+, nastavení {re.escape(settings_path(agent))}, "
    request = rf"Požadavek „{{}}“ \(send, mServer 127\.0\.0\.1:{sims.mserver.port}\)"
    assert_in_order(lines, [
        ("INFO", "", "Agent spuštěn: " + facts + r"jednotek 2 \(zapnutých 2\)"),
        ("INFO", "tv_…0001", re.escape(f"Připojování k {sims.service_url}")),
        ("INFO", ALPHA_UNIT, "Přihlášeno jako jednotka 101"),
        ("INFO", ALPHA_UNIT, request.format("log-1") + " přijat"),
        ("INFO", ALPHA_UNIT,
         request.format("log-1") + r": naimportováno jako doklad 250100001 za \d+ ms"),
        ("INFO", ALPHA_UNIT, request.format("log-2") + " přijat"),
        ("ERROR", ALPHA_UNIT, request.format("log-2") +
         r": chyba \(HTTP 401\) za \d+ ms: Neplatné přihlašovací údaje do Pohody"),
        ("INFO", ALPHA_UNIT, request.format("log-1") +
         " přijat znovu: odpověď ze záznamu požadavků, bez importu"),
        ("WARN", ALPHA_UNIT, "Spojení ukončeno: websocket: closed by the peer with status 4000"),
        ("INFO", ALPHA_UNIT, "Další pokus o připojení za 1 s"),
        ("INFO", ALPHA_UNIT, re.escape(f"Připojování k {sims.service_url}")),
        ("INFO", ALPHA_UNIT, "Přihlášeno jako jednotka 101"),
        ("INFO", "", "Agent končí: " + facts + r"jednotek 2 \(připojených 1\)"),
        ("INFO", ALPHA_UNIT, "Spojení ukončeno agentem"),
    ])
    assert_in_order(lines, [
        ("INFO", "tv_…n004", re.escape(f"Připojování k {sims.service_url}")),
        ("ERROR", "tv_…n004", "Služba odmítla API klíč: Neplatný API klíč"),
        ("INFO", "tv_…n004", "Další pokus o připojení za 1 s"),
    ])
    # Local time in the agent's zone, with that zone's offset at the moment.
    now = datetime.datetime.now(zoneinfo.ZoneInfo(ZONE))
    for time, offset, *_ in lines:
        stamp = datetime.datetime.fromisoformat(time)
        assert offset == now.strftime("%z")[:3] + ":" + now.strftime("%z")[3:], time
        assert abs((now - stamp).total_seconds()) < 600, time
    assert_nothing_secret(agent)


def test_a_connection_that_cannot_be_written_is_told_once(agent, sims):
    """The service stops reading: the result's write runs out of time, and the pings that came
    meanwhile are answered into the connection being left, each write failing at once."""
    running = start(agent, sims, [ALPHA], TORVAK_TIMINGS="write=1000,backoffFirst=200")
    sims.mserver.pack = huge_note_answer
    first = sims.wait_live(ALPHA)
    pause_reading(sims, first)
    sims.call(sims.service.send_raw(ALPHA, json.dumps(send_message(sims, "deaf-1"))))
    eventually(lambda: unread_bytes(sims, first) >= (16 << 10), "the result being written")
    for _ in range(5):
        sims.call(sims.service.send_raw(ALPHA, json.dumps({"type": "ping"})))
    eventually(lambda: sims.service.live(ALPHA) and sims.service.live(ALPHA).number > first.number,
               "a new connection after the failed write", CONNECT_TIMEOUT)
    stop(running)

    told = [line for line in log_lines(agent) if line[4].startswith("Zápis do spojení selhal")]
    assert [(level, unit) for _, _, level, unit, _ in told] == [("WARN", ALPHA_UNIT)], told


def assert_nothing_secret(agent):
    credentials = [base64.b64encode(f"Admin:{password}".encode()).decode()
                   for password in (PASSWORD, WRONG_PASSWORD)]
    secrets = [ALPHA, REFUSED, PASSWORD, WRONG_PASSWORD, COMPANY, DOCUMENT_TEXT, *credentials]
    files = [path for path in log_folder(agent).rglob("*") if path.is_file()]
    assert files
    for path in files:
        content = path.read_bytes()
        for secret in secrets:
            assert secret.encode() not in content, f"{secret!r} in {path.name}"
        assert not any(byte < 0x20 and byte != 0x0A for byte in content), path.name


def test_the_log_rotates_at_one_mebibyte_keeping_five_older_files(agent, sims):
    folder = log_folder(agent)
    folder.mkdir(parents=True)
    # Lines of 64 bytes.
    filler = b"".join(b"%07d %s\n" % (n, b"." * 55) for n in range(ROTATE_AT // 64))
    filled = filler[:ROTATE_AT - 40]  # the start line does not fit any more
    (folder / "agent.log").write_bytes(filled)
    for n in range(1, 6):
        (folder / f"agent.log.{n}").write_bytes(b"older %d\n" % n)

    stop(start(agent, sims, [ALPHA]))

    assert sorted(path.name for path in folder.iterdir()) == [
        "agent.log", "agent.log.1", "agent.log.2", "agent.log.3", "agent.log.4", "agent.log.5"]
    assert (folder / "agent.log.1").read_bytes() == filled
    for n in range(2, 6):
        assert (folder / f"agent.log.{n}").read_bytes() == b"older %d\n" % (n - 1)
    lines = log_lines(agent)
    assert_in_order(lines, [("INFO", "", "Agent spuštěn: .*"), ("INFO", "", "Agent končí: .*")])
    assert lines[0][4].startswith("Agent spuštěn: ")
    assert all(path.stat().st_size <= ROTATE_AT for path in folder.iterdir())


@pytest.mark.parametrize("obstacle", ["a file in place of the folder", "a full disk"])
def test_an_agent_that_cannot_write_its_log_runs_on_and_says_so_once(agent, sims, obstacle):
    folder = log_folder(agent)
    folder.parent.mkdir(parents=True)
    with contextlib.ExitStack() as cleanup:
        if obstacle == "a file in place of the folder":
            folder.write_bytes(b"")
        elif agent.name == "native":
            folder.mkdir()
            os.symlink("/dev/full", folder / "agent.log")  # every write fails: no space left
        else:  # Wine has no /dev/full: a small disk that is full
            folder.mkdir()
            cleanup.enter_context(mounted_for(agent, folder, FULL_DISK))
        running = start(agent, sims, [ALPHA])

        result = sims.send(ALPHA, invoice_document(items=1))
        sims.call(sims.service.close(ALPHA, 4000))  # more to log
        sims.wait_live(ALPHA, CONNECT_TIMEOUT)
        assert sims.test(ALPHA)["success"]
        stop(running)

    assert result["success"] is True
    told = [line for line in running.stderr_path.read_bytes().decode().splitlines()
            if "Protokol agenta" in line]
    assert len(told) == 1, told
    if obstacle == "a file in place of the folder":
        assert told[0].startswith("Protokol agenta nelze zapisovat, agent běží bez protokolu: ")
        assert folder.read_bytes() == b""
    else:
        assert told[0].startswith("Protokol agenta nelze zapisovat, některé řádky chybí: ")
