"""What others write reaches the lines the native agent prints: a unit's name from the service,
a note from the mServer. Their control characters must show escaped there, on one line each,
while the service still gets the texts whole."""

import pytest

from agents import complete_lines, eventually
from simulators import Simulators, invoice_document

KEY = "tv_hostile001"
# An OSC window-title change, a screen clear, a line feed that would forge a line, a C1 CSI.
HOSTILE_NAME = "Alfa\x1b]0;owned\x07\x1b[2J\n[Dokument odeslán] Beta\u009b31m"
SHOWN_NAME = r"Alfa\x1b]0;owned\x07\x1b[2J\n[Dokument odeslán] Beta\u009b31m"
NOTE = "Chyba \x1b[31m&lt;inv:text&gt;&#xA;oprav"
SHOWN_NOTE = r"Chyba \x1b[31m<inv:text>\noprav"

HOSTILE_PACK = ('<?xml version="1.0" encoding="Windows-1250"?>\r\n'
                '<rsp:responsePack version="2.0" id="sim" state="ok">\r\n'
                f'  <rsp:responsePackItem version="2.0" id="AD001" state="error" note="{NOTE}"/>\r\n'
                '</rsp:responsePack>')


@pytest.fixture
def sims():
    made = Simulators({KEY: (301, HOSTILE_NAME)})
    yield made
    made.close()


def test_peer_text_shows_escaped_in_printed_lines(native_agent, sims):
    native_agent.write_settings({"serverUrl": sims.service_url,
                                 "units": [{"apiKey": KEY, "enabled": True}]})
    running = native_agent.start()
    native_agent.wait_running(running)
    sims.wait_live(KEY, 60)

    imported = sims.send(KEY, invoice_document(items=1))
    sims.mserver.pack = lambda mode, number=None: HOSTILE_PACK  # this mServer's next answers
    refused = sims.send(KEY, invoice_document(items=1))

    # The service is told the texts whole.
    assert imported["success"] is True
    assert refused["error"] == "Chyba \x1b[31m<inv:text>\noprav"
    lines = eventually(lambda: len(complete_lines(running.stdout_path)) >= 2 and
                       complete_lines(running.stdout_path), "two handled-document lines")
    assert [line.decode() for line in lines] == [
        f"[Dokument odeslán] {SHOWN_NAME}: {imported['documentNumber']}",
        f"[Chyba odeslání] {SHOWN_NOTE}",
    ]
    # The tray's line names the one unit, on standard error.
    state = f"[stav] TORVAK Agent - Připojeno: {SHOWN_NAME} | \U0001F7E2 {SHOWN_NAME}"
    eventually(lambda: state.encode() in complete_lines(running.stderr_path), "the status line")
    for path in (running.stdout_path, running.stderr_path):
        printed = path.read_bytes()
        assert not any(byte < 0x20 and byte != 0x0A for byte in printed), printed
        assert "\u009b".encode() not in printed, printed
