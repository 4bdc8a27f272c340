"""A batch of invoices for one mServer, which imports one document at a time like POHODA's: the
agent keeps them waiting itself, so that each one's time limit runs only while it is being
imported, and every result says what POHODA did. A test of the mServer does not wait behind
the batch, and a document whose answer never came says that POHODA may hold it."""

import socket

import pytest

from product import MAYBE_IMPORTED
from simulators import Simulators, invoice_document

ALPHA = "tv_alpha00001"
BETA = "tv_beta000002"
UNITS = {ALPHA: (101, "Účetní kancelář Alfa"), BETA: (102, "Účetní kancelář Beta")}
CONNECT_TIMEOUT = 60  # Wine's first start, on a loaded machine
BATCH = 40
IMPORT_SECONDS = 0.1  # each import; the batch takes about 4 s, ten times the agent's limit


@pytest.fixture
def sims():
    made = Simulators(UNITS)
    yield made
    made.close()


def unused_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def start_connected(agent, sims, timings):
    agent.env = {**agent.env, "TORVAK_TIMINGS": timings}
    agent.write_settings({"serverUrl": sims.service_url,
                          "units": [{"apiKey": key, "enabled": True} for key in UNITS]})
    running = agent.start()
    agent.wait_running(running)
    for key in UNITS:
        sims.wait_live(key, CONNECT_TIMEOUT)
    return running


def send(sims, key, request_id, xml):
    message = {"type": "send", "requestId": request_id, "xml": xml,
               "mserver": sims.mserver_config}
    return sims.submit(sims.service.request(key, message, 120))


def test_a_batch_for_one_mserver_is_reported_as_imported(agent, sims):
    # The limit of one import is 0.4 s, far shorter than the batch.
    start_connected(agent, sims, "import=400")
    sims.mserver.import_seconds = IMPORT_SECONDS
    pending = [send(sims, ALPHA if i % 2 else BETA, f"batch-{i}",
                    invoice_document(items=1, number=f"FA-{i}"))
               for i in range(BATCH)]
    # Meanwhile the mServer's test is answered long before the batch is through.
    test = sims.submit(sims.service.request(ALPHA, {"type": "test",
                                                     "mserver": sims.mserver_config}, 120))
    assert test.result(120)["success"] is True
    assert sum(1 for f in pending if f.done()) < BATCH // 2, "the test waited for the batch"

    results = [f.result(120) for f in pending]
    failures = [r for r in results if not r["success"]]
    assert failures == []
    numbers = {r["documentNumber"] for r in results}
    assert len(numbers) == BATCH
    assert sum(sims.mserver.imports.values()) == BATCH
    assert sims.mserver.longest_queue == 1, "the agent sent the mServer more than one at a time"


def test_a_document_without_an_answer_says_pohoda_may_hold_it(agent, sims):
    start_connected(agent, sims, "import=1000")
    for mode, first in (("drop", "Post "), ("cut", "Chyba čtení odpovědi")):
        result = send(sims, ALPHA, f"unknown-{mode}",
                      invoice_document(items=1, number=f"FA-{mode}") + f"<!-- sim:{mode} -->"
                      ).result(120)
        assert result["success"] is False
        assert result["error"].startswith(first), result
        assert result["error"].endswith(". " + MAYBE_IMPORTED), result
    # Nothing reached a closed port: a plain failure.
    closed = dict(sims.mserver_config, port=unused_port())
    message = {"type": "send", "requestId": "refused", "xml": invoice_document(items=1),
               "mserver": closed}
    refused = sims.call(sims.service.request(ALPHA, message, 120))
    assert refused["error"] == "mServer není spuštěný nebo je nedostupný"
