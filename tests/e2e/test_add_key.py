"""Adding an API key from the command line: "--add KEY" adds and ends."""

import pytest

from agents import Outcome
from product import KEY_ADDED, KEY_ALREADY_ADDED, KEY_INVALID

KEY = "tv_1234567"  # the shortest key accepted: ten bytes


@pytest.mark.parametrize("typed", [KEY, "  tv_1234567  ", "\ttv_1234567\u00a0"],
                         ids=["as-is", "spaces", "tab-and-no-break-space"])
def test_adds_a_key_to_new_settings(agent, typed):
    assert agent.run("--add", typed) == Outcome(0, b"", [KEY_ADDED])
    agent.assert_single_unit(KEY)
    assert agent.settings()["showNotify"] is True  # a new file's default
    assert agent.settings_folder_names() == ["agent-config.json"]  # no temporary file left
    if agent.name == "native":  # the keys are plain there
        assert agent.settings_dir.stat().st_mode & 0o777 == 0o700


def added_by_the_agent(agent):
    assert agent.run("--add", KEY).code == 0


def written_by_hand_on_a_disabled_unit(agent):
    agent.write_settings({"units": [{"apiKey": "tv_7654321", "enabled": True},
                                    {"apiKey": KEY, "enabled": False}]})


@pytest.mark.parametrize("present, typed", [
    (added_by_the_agent, KEY),
    (added_by_the_agent, f" {KEY}\n"),
    (written_by_hand_on_a_disabled_unit, KEY),
])
def test_does_not_add_a_key_twice(agent, present, typed):
    present(agent)
    before = agent.settings_snapshot()
    assert agent.run("--add", typed) == Outcome(0, b"", [KEY_ALREADY_ADDED])
    assert agent.settings_snapshot() == before


@pytest.mark.parametrize("args", [
    ["--add", "tv_123456"],  # one byte short
    ["--add", "  tv_123456  "],  # long enough only with its spaces
    ["--add", "xx_1234567"],
    ["--add", "TV_1234567"],
    ["--add", ""],
    ["tv_123"],  # a bare key, which would add and then run
    ["tv_"],
])
def test_rejects_an_invalid_key(agent, args):
    assert agent.run(*args) == Outcome(1, b"", [KEY_INVALID])
    assert agent.settings_folder_names() == []


@pytest.mark.parametrize("key, code, line", [
    (KEY, 0, "TORVAK Agent: API klíč byl přidán.\n"),
    ("xx_1234567", 1, "TORVAK Agent - Chyba: Neplatný API klíč.\\n\\nAPI klíč musí začínat 'tv_'\n"),
], ids=["added", "refused"])
def test_quiet_add_prints_the_outcome_instead_of_a_box(agent, key, code, line):
    """For installers and scripts, which have nobody to close a box."""
    assert agent.run("--add", key, "--quiet") == Outcome(code, line.encode(), [])
    if code == 0:
        agent.assert_single_unit(KEY)
    else:
        assert agent.settings_folder_names() == []
