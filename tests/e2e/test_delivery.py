"""No document imported twice and no result lost, whatever the network or the agent does: a
request the service sends again is answered from the unit's journal, an import the agent did not
live to finish is never repeated, results wait on disk for the next connection (across a restart
too), and a connection that cannot be written to is left at once instead of staying deaf."""

import fcntl
import json
import socket
import struct
import termios

import pytest

from agents import eventually
from simulators import Simulators, invoice_document

ALPHA = "tv_alpha00001"
UNITS = {ALPHA: (101, "Účetní kancelář Alfa")}
CONNECT_TIMEOUT = 60  # Wine's first start, on a loaded machine
UNKNOWN_OUTCOME = ("Výsledek předchozího pokusu o import není známý, protože agent byl během "
                   "importu ukončen. Zkontrolujte v POHODĚ, zda byl doklad naimportován, a teprve "
                   "potom ho pošlete znovu.")


@pytest.fixture
def sims():
    made = Simulators(UNITS)
    yield made
    made.close()


def start_connected(agent, sims, timings=None):
    if timings:
        agent.env = {**agent.env, "TORVAK_TIMINGS": timings}
    agent.write_settings({"serverUrl": sims.service_url, "units": [{"apiKey": ALPHA, "enabled": True}]})
    running = agent.start()
    agent.wait_running(running)
    sims.wait_live(ALPHA, CONNECT_TIMEOUT)
    return running


def send_message(sims, request_id, xml):
    return {"type": "send", "requestId": request_id, "xml": xml, "mserver": sims.mserver_config}


def results_for(sims, request_id):
    """(connection number, result) of every result the service got for the request."""
    return [(e[1], e[3]) for e in sims.service.events
            if e[2] == "message" and e[3].get("type") == "result" and e[3].get("requestId") == request_id]


def imports(sims):
    return [r for r in sims.mserver.requests if r["path"] == "/xml"]


def test_a_request_sent_again_is_answered_from_the_journal(agent, sims):
    start_connected(agent, sims)
    message = send_message(sims, "again-1", invoice_document(items=2))
    first = sims.call(sims.service.request(ALPHA, message, 60))
    assert first["success"] is True

    # The same request on the same connection, then on the next one (the service never saw
    # the result, e.g. it was written into a connection that had silently died).
    assert sims.call(sims.service.request(ALPHA, message, 60)) == first
    before = sims.wait_live(ALPHA).number
    sims.call(sims.service.close(ALPHA, 1006))
    eventually(lambda: sims.service.live(ALPHA) and sims.service.live(ALPHA).number > before,
               "the next connection", CONNECT_TIMEOUT)
    assert sims.call(sims.service.request(ALPHA, message, 60)) == first

    assert len(imports(sims)) == 1


def test_a_request_with_a_long_id_sent_again_is_not_imported_again(agent, sims):
    start_connected(agent, sims)
    message = send_message(sims, "dlouhé-" + "x" * 4000, invoice_document(items=1))
    first = sims.call(sims.service.request(ALPHA, message, 60))
    assert first["success"] is True
    assert first["requestId"] == message["requestId"]
    assert sims.call(sims.service.request(ALPHA, message, 60)) == first
    assert len(imports(sims)) == 1


def test_a_request_sent_again_during_its_import_is_imported_once(agent, sims):
    start_connected(agent, sims)
    sims.mserver.slow_seconds = 2
    message = send_message(sims, "during-1", invoice_document(items=1) + "<!-- sim:slow -->")
    pending = sims.submit(sims.service.request(ALPHA, message, 60))
    eventually(lambda: imports(sims), "the import at the mServer")

    sims.call(sims.service.send_raw(ALPHA, json.dumps(message, ensure_ascii=False)))
    # A unit's documents go to the mServer in the order they came: once a later one has been
    # imported, a second import of the first would have gone before it.
    later = send_message(sims, "during-2", invoice_document(items=1, number="FA-DURING-2"))
    assert sims.call(sims.service.request(ALPHA, later, 60))["success"] is True

    assert pending.result(60)["success"] is True
    bodies = [r["body"].decode("cp1250") for r in imports(sims)]
    assert len(bodies) == 2 and "sim:slow" in bodies[0] and "FA-DURING-2" in bodies[1], bodies


def test_an_import_the_agent_did_not_live_to_finish_is_not_repeated(agent, sims):
    """The agent dies while the mServer imports: at the next start the service learns that the
    outcome is unknown, unprompted and again when it asks, and nothing is imported again."""
    running = start_connected(agent, sims)
    sims.mserver.slow_seconds = 30
    message = send_message(sims, "cut-1", invoice_document(items=1) + "<!-- sim:slow -->")
    sims.call(sims.service.send_raw(ALPHA, json.dumps(message, ensure_ascii=False)))
    eventually(lambda: imports(sims), "the import at the mServer")

    running.kill()
    running.wait()
    agent.wait_running(agent.start())

    eventually(lambda: results_for(sims, "cut-1"), "the unknown outcome, unprompted", CONNECT_TIMEOUT)
    again = sims.call(sims.service.request(ALPHA, message, 60))
    for _, result in results_for(sims, "cut-1"):
        assert result == again == {"type": "result", "requestId": "cut-1", "success": False,
                                   "error": UNKNOWN_OUTCOME}
    assert len(imports(sims)) == 1


def test_a_result_made_while_disconnected_survives_a_restart(agent, sims):
    running = start_connected(agent, sims, "backoffFirst=200,backoffLimit=500")
    sims.mserver.slow_seconds = 2
    message = send_message(sims, "held-1", invoice_document(items=1) + "<!-- sim:slow -->")
    sims.call(sims.service.send_raw(ALPHA, json.dumps(message, ensure_ascii=False)))
    eventually(lambda: imports(sims), "the import at the mServer")
    port = sims.service.port
    sims.call(sims.service.stop())  # the result is made with no service to take it

    eventually(lambda: journal_has_result(agent, "held-1"), "the result in the journal")
    running.end()
    assert running.wait().code == 0
    sims.call(sims.service.start(port=port))
    agent.wait_running(agent.start())

    (connection, result), = eventually(lambda: results_for(sims, "held-1"),
                                       "the held result after the restart", CONNECT_TIMEOUT)
    assert (result["success"], result["documentNumber"]) == (True, "250100001")
    later = [e[2] if e[2] != "message" else e[3]["type"]
             for e in sims.service.events if e[1] == connection]
    assert later.index("result") > later.index("auth")
    assert len(imports(sims)) == 1


def journal_has_result(agent, request_id):
    for path in agent.journal_folder().glob("requests-*.jsonl"):
        for line in path.read_bytes().split(b"\n")[:-1]:  # the last may be being written
            event = json.loads(line)
            if (event.get("id"), event["event"]) == (request_id, "result"):
                return True
    return False


def huge_note_answer(mode, number=None):
    """An answer whose note makes the result larger than the sockets' buffers can take in."""
    note = "x" * (8 << 20)
    return ('<?xml version="1.0" encoding="Windows-1250"?>\n<rsp:responsePack version="2.0" '
            'state="ok"><rsp:responsePackItem version="2.0" id="1" state="error" '
            f'note="{note}"/></rsp:responsePack>')


def pause_reading(sims, connection):
    """The service stops reading, with a small receive buffer, so that the agent's writes soon
    have nowhere to go."""
    def pause():
        sock = connection.ws.transport.get_extra_info("socket")
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16 << 10)
        connection.ws.transport.pause_reading()
    sims.run(pause)


def unread_bytes(sims, connection):
    """What the agent has written that the service has not read yet."""
    def pending():
        sock = connection.ws.transport.get_extra_info("socket")
        return struct.unpack("i", fcntl.ioctl(sock.fileno(), termios.FIONREAD, b"\0" * 4))[0]
    return sims.run(pending)


def test_a_connection_whose_write_failed_is_left_and_the_result_written_on_the_next(agent, sims):
    start_connected(agent, sims, "write=1000,backoffFirst=200")
    sims.mserver.pack = huge_note_answer
    first = sims.wait_live(ALPHA)
    pause_reading(sims, first)  # the service stops reading for a while

    message = send_message(sims, "deaf-1", invoice_document(items=1))
    sims.call(sims.service.send_raw(ALPHA, json.dumps(message, ensure_ascii=False)))

    eventually(lambda: sims.service.live(ALPHA) and sims.service.live(ALPHA).number > first.number,
               "a new connection after the failed write", CONNECT_TIMEOUT)
    (connection, result), = eventually(lambda: results_for(sims, "deaf-1"),
                                       "the result on the new connection", CONNECT_TIMEOUT)
    assert connection > first.number and result["success"] is False
    # The new connection is not deaf: a ping is answered.
    sims.call(sims.service.send_raw(ALPHA, json.dumps({"type": "ping"})))
    eventually(lambda: [e for e in sims.service.events
                        if e[1] == connection and e[2] == "message" and e[3] == {"type": "pong"}],
               "a pong on the new connection")
    assert len(imports(sims)) == 1


def test_quit_lets_an_import_at_the_mserver_finish_and_deliver_its_result(agent, sims):
    """POHODA finishes an import whether or not anyone waits: a quit during one waits for its
    answer and writes the result to the service before the connection closes."""
    running = start_connected(agent, sims)
    sims.mserver.slow_seconds = 2
    message = send_message(sims, "quit-1", invoice_document(items=1) + "<!-- sim:slow -->")
    pending = sims.submit(sims.service.request(ALPHA, message, 60))
    eventually(lambda: imports(sims), "the import at the mServer")

    running.end()

    assert running.wait().code == 0
    result = pending.result(10)  # never, had the connection closed first
    assert result["success"] is True, result
    assert len(imports(sims)) == 1


def test_quit_does_not_wait_for_a_stalled_write(agent, sims):
    """A write limit of ten minutes: a quit that waited for the stalled write would not end
    within the test's limit (the import's result is given a moment, not the write limit)."""
    running = start_connected(agent, sims, "write=600000,quitImports=2000")
    sims.mserver.pack = huge_note_answer
    connection = sims.wait_live(ALPHA)
    pause_reading(sims, connection)
    message = send_message(sims, "stall-1", invoice_document(items=1))
    sims.call(sims.service.send_raw(ALPHA, json.dumps(message, ensure_ascii=False)))
    eventually(lambda: unread_bytes(sims, connection) >= (16 << 10), "the result being written")

    running.end()

    assert running.wait().code == 0
