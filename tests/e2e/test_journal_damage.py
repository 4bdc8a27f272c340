"""A damaged request journal is damage, whole: a line of valid JSON with members of the wrong
shape (a "result" that is not a result message of its id) or a line too long for any the agent
writes is never applied; the file is set aside and what could be read is kept, so that a
document the service sends again is answered with its stored result and not imported again."""

import json
import time

import pytest

from simulators import Simulators, invoice_document
from test_journal_unavailable import ALPHA, CONNECT_TIMEOUT, UNITS, imports, journal_name, send


@pytest.fixture
def sims():
    made = Simulators(UNITS)
    yield made
    made.close()


def test_lines_of_the_wrong_shape_are_never_applied(agent, sims):
    now = int(time.time() * 1000)
    stored = {"type": "result", "requestId": "damaged-1", "success": True,
              "documentNumber": "250100077"}
    lines = [
        {"at": now, "event": "start", "id": "damaged-1"},
        {"at": now, "event": "result", "id": "damaged-1",
         "result": json.dumps(stored, separators=(",", ":"))},
        {"event": "delivered", "id": "damaged-1"},
        {"at": now, "event": "result", "id": "damaged-1", "result": "{}"},  # not a result message
        {"at": now, "event": "start", "id": "x" * (2 * 1024 * 1024)},  # longer than any line
    ]
    folder = agent.journal_folder()
    folder.mkdir(parents=True)
    journal = folder / journal_name(ALPHA)
    journal.write_bytes(b"".join(json.dumps(line, ensure_ascii=False).encode() + b"\n"
                                 for line in lines))
    agent.write_settings({"serverUrl": sims.service_url,
                          "units": [{"apiKey": ALPHA, "enabled": True}]})
    running = agent.start()
    agent.wait_running(running)
    sims.wait_live(ALPHA, CONNECT_TIMEOUT)

    assert send(sims, "damaged-1") == stored
    assert imports(sims) == []
    assert [p.name.startswith(journal.name + ".bad-") for p in folder.glob(journal.name + "*")
            if p != journal] == [True]
    assert journal.stat().st_size < 4096, "rewritten from what was read"
    assert running.boxes() == []
