"""A full disk under the request journal: no document goes to the mServer unless its start is
on record, the service hears that it was not imported and why, the unit's line in the tray says
so, and once there is room again documents are imported without a restart, the refused one too
when the service sends it again.

The native agent runs in a mount namespace of its own whose journal folder is a small tmpfs;
the test fills and empties it through /proc/<pid>/root. That takes root and mount namespaces:
elsewhere the test skips, saying why."""

import errno
import os

import pytest

from agents import UNIT_LINE_MARK, eventually, marked_lines_from_stderr, mounting_missing
from simulators import Simulators, invoice_document

ALPHA = "tv_alpha00001"
UNITS = {ALPHA: (101, "Účetní kancelář Alfa")}
TMPFS_SIZE = "1m"
NO_SPACE = os.strerror(errno.ENOSPC)  # "No space left on device", as the agent reports it


@pytest.fixture
def sims():
    made = Simulators(UNITS)
    yield made
    made.close()


@pytest.fixture
def small_disk_agent(native_agent):
    """The native agent whose journal folder (its log's too) is a tmpfs of TMPFS_SIZE."""
    missing = mounting_missing()
    if missing:
        pytest.skip(missing)
    folder = native_agent.journal_folder()
    folder.mkdir(parents=True)
    plain = native_agent.command

    def on_small_disk(args, running):
        mount = f'mount -t tmpfs -o size={TMPFS_SIZE} tmpfs "$0" && exec "$@"'
        return ["unshare", "-m", "--propagation", "private", "sh", "-c", mount, str(folder),
                *plain(args, running)]

    native_agent.command = on_small_disk
    return native_agent


def fill(path):
    """Writes zeros into `path` until the disk is full."""
    chunk = bytes(4096)
    with open(path, "wb", buffering=0) as file:
        try:
            while True:
                file.write(chunk)
        except OSError as error:
            assert error.errno == errno.ENOSPC, error


def send(sims, request_id, number):
    message = {"type": "send", "requestId": request_id, "mserver": sims.mserver_config,
               "xml": invoice_document(items=1, number=number)}
    return sims.call(sims.service.request(ALPHA, message, 60))


def imports(sims):
    return [r for r in sims.mserver.requests if r["path"] == "/xml"]


def test_a_full_disk_keeps_documents_from_going_and_says_why(small_disk_agent, sims):
    agent = small_disk_agent
    agent.write_settings({"serverUrl": sims.service_url,
                          "units": [{"apiKey": ALPHA, "enabled": True}]})
    running = agent.start()
    agent.wait_running(running)
    sims.wait_live(ALPHA, 60)
    assert send(sims, "before", "FA-1")["success"] is True

    # The journal's folder as the agent sees it, inside its own mount namespace.
    inside = f"/proc/{running.process.pid}/root{agent.journal_folder()}"
    filler = os.path.join(inside, "filler")
    fill(filler)
    # The journal's last page may still take a few lines: documents go until it is full.
    imported = 1
    for attempt in range(200):
        refused = send(sims, f"full-{attempt}", f"FA-2-{attempt}")
        if not refused["success"]:
            break
        imported += 1
    assert refused["success"] is False, "the journal never ran out of room"
    assert refused["error"].startswith("Doklad nebyl naimportován: záznam požadavků nelze "
                                       "zapsat ("), refused
    assert NO_SPACE in refused["error"], refused
    assert len(imports(sims)) == imported, "a document went out without its start on record"
    assert send(sims, "still-full", "FA-2-b")["success"] is False
    eventually(lambda: any("Doklad nebyl naimportován" in line for line in marked_lines_from_stderr(
        running.stderr_path.read_text("utf-8", "replace"), UNIT_LINE_MARK)),
        "the unit's tray line telling of the refused document")

    os.remove(filler)
    assert send(sims, "after", "FA-3")["success"] is True
    again = send(sims, f"full-{attempt}", f"FA-2-{attempt}")  # the refused one, sent again
    assert again["success"] is True, again
    assert len(imports(sims)) == imported + 2

    running.end()
    assert running.wait().code == 0
