"""A unit's request journal that cannot be used when the agent starts (here a folder in the
file's place): the unit connects all the same, a "test" is answered as ever, a "send" is answered
as not imported and never reaches the mServer, the user is told the real reason once, and as soon
as the journal can be written the next "send" is imported, without a restart."""

import hashlib
import shutil

import pytest

from agents import eventually
from product import ERROR_TITLE
from simulators import Simulators, invoice_document

ALPHA = "tv_alpha00001"
UNITS = {ALPHA: (101, "Účetní kancelář Alfa")}
CONNECT_TIMEOUT = 60  # Wine's first start, on a loaded machine


@pytest.fixture
def sims():
    made = Simulators(UNITS)
    yield made
    made.close()


def journal_name(key):
    digest = hashlib.sha1(("TORVAK request journal\n" + key).encode()).hexdigest()
    return f"requests-{digest[:16]}.jsonl"


def send(sims, request_id):
    message = {"type": "send", "requestId": request_id, "xml": invoice_document(items=1),
               "mserver": sims.mserver_config}
    return sims.call(sims.service.request(ALPHA, message, 60), 70)


def imports(sims):
    return [r for r in sims.mserver.requests if r["path"] == "/xml"]


def test_a_journal_that_is_a_folder_keeps_imports_off_until_it_can_be_written(agent, sims):
    folder = agent.journal_folder() / journal_name(ALPHA)
    folder.mkdir(parents=True)
    (folder / "something.txt").write_bytes(b"not ours")
    agent.write_settings({"serverUrl": sims.service_url,
                          "units": [{"apiKey": ALPHA, "enabled": True}]})
    running = agent.start()
    agent.wait_running(running)
    sims.wait_live(ALPHA, CONNECT_TIMEOUT)  # authenticated: "auth_ok" came

    (box,) = eventually(running.boxes, "the box about the journal", CONNECT_TIMEOUT)
    assert box.title == ERROR_TITLE
    assert box.text.startswith("Záznam požadavků jednotky s API klíčem končícím „0001“ nelze "
                               "použít: místo souboru "), box.text
    assert journal_name(ALPHA) in box.text and "je složka" in box.text, box.text
    assert ALPHA not in box.text

    assert sims.test(ALPHA)["success"] is True
    refused = send(sims, "folder-1")
    assert refused["success"] is False
    assert refused["error"].startswith("Doklad nebyl naimportován"), refused
    assert "je složka" in refused["error"], refused
    assert imports(sims) == []

    shutil.rmtree(folder)
    # The service sends the refused request again: imported now (the journal is tried at most
    # once a second, so a send right after the folder went may still be refused).
    imported = eventually(lambda: (r := send(sims, "folder-1"))["success"] and r,
                          "the send imported", CONNECT_TIMEOUT)
    assert imported["documentNumber"]
    assert len(imports(sims)) == 1
    assert send(sims, "folder-1") == imported, "answered from the journal now"
    assert len(imports(sims)) == 1
    assert running.boxes() == [box], "one box"
    assert folder.is_file()
