"""After the machine resumes from sleep (Windows' power broadcast to the tray's window; SIGUSR1
for the headless agent), a unit waiting out a back-off tries at once, and a connected unit checks
its link with a ping frame and leaves it for a new one when nothing comes back. The agent's own
waits are an hour here, so only the wake can bring either about."""

import pytest

from agents import eventually
from simulators import Simulators

ALPHA = "tv_alpha00001"
CONNECT_TIMEOUT = 60  # Wine's first start, on a loaded machine
HOUR = 3600000


@pytest.fixture
def sims():
    made = Simulators({})
    yield made
    made.close()


def start(agent, sims, timings):
    agent.env = {**agent.env, "TORVAK_TIMINGS": timings}
    agent.write_settings({"serverUrl": sims.service_url,
                          "units": [{"apiKey": ALPHA, "enabled": True}]})
    running = agent.start()
    agent.wait_running(running)
    return running


def test_a_unit_waiting_out_a_backoff_connects_at_once_after_a_resume(agent, sims):
    running = start(agent, sims, f"backoffFirst={HOUR},backoffLimit={HOUR}")
    eventually(lambda: sims.connections_of(ALPHA), "the refused attempt", CONNECT_TIMEOUT)
    sims.run(lambda: sims.service.units.update({ALPHA: (101, "Alfa")}))

    running.wake()
    sims.wait_live(ALPHA, CONNECT_TIMEOUT)
    assert [c.authenticated for c in sims.connections_of(ALPHA)] == [False, True]
    running.end()
    assert running.wait().code == 0


def test_a_link_that_no_longer_answers_is_made_again_after_a_resume(agent, sims):
    sims.run(lambda: sims.service.units.update({ALPHA: (101, "Alfa")}))
    running = start(agent, sims, f"read={HOUR},ping={HOUR},linkCheck=1000")
    sims.wait_live(ALPHA, CONNECT_TIMEOUT)

    assert sims.run(lambda: sims.service.drop(ALPHA, linger=600))  # it will never answer again
    running.wake()
    eventually(lambda: len(sims.connections_of(ALPHA)) == 2, "a new connection", CONNECT_TIMEOUT)
    sims.wait_live(ALPHA, CONNECT_TIMEOUT)
    assert sims.connections_of(ALPHA)[1].authenticated
    running.end()
    assert running.wait().code == 0
