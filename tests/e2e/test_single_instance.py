"""One agent at a time: a second start only says that the agent already runs."""

import signal

import pytest

from agents import Outcome, eventually
from product import ALREADY_RUNNING, KEY_ADDED, VERSION_LINE

KEY = "tv_1234567"


def start_running_agent(agent):
    # With a unit, so that nothing asks for a first key, and a service address on loopback
    # where nothing listens, so that the test never reaches out.
    agent.write_settings({"serverUrl": "ws://127.0.0.1:9/api/agent/ws",
                          "units": [{"apiKey": KEY, "enabled": True}]})
    running = agent.start()
    agent.wait_running(running)
    return running


@pytest.mark.parametrize("args", [[], ["--version"], ["--add", "tv_7654321"], ["tv_7654321"]])
def test_second_start_only_says_already_running(agent, args):
    first = start_running_agent(agent)
    settings = agent.settings_snapshot()
    assert agent.run(*args) == Outcome(0, b"", [ALREADY_RUNNING])
    assert agent.settings_snapshot() == settings
    assert first.is_running()


def test_guard_is_free_once_the_agent_is_killed(agent):
    first = start_running_agent(agent)
    first.kill()
    # Natively the lock goes with the process; under Wine the server notices the death a moment
    # later.
    eventually(lambda: agent.run("--version").stdout == VERSION_LINE, "start after the kill")


@pytest.mark.parametrize("stop", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
def test_a_stop_signal_ends_the_agent_cleanly(native_agent, stop):
    first = start_running_agent(native_agent)
    first.process.send_signal(stop)
    assert first.wait() == Outcome(0, b"", [])
    assert native_agent.run("--version") == Outcome(0, VERSION_LINE, [])


def test_a_bare_key_is_added_and_the_agent_runs(agent):
    first = agent.start(KEY)
    agent.wait_running(first)
    eventually(first.boxes, "box about the added key")
    assert first.boxes() == [KEY_ADDED]
    agent.assert_single_unit(KEY)
    assert agent.run("--version") == Outcome(0, b"", [ALREADY_RUNNING])
    assert first.is_running()
