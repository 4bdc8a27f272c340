"""The settings file around an addition: what survives, what is kept aside, what cannot be saved."""

import base64
import contextlib
import os
import re
from datetime import datetime, timedelta, timezone

import pytest

from agents import READ_ONLY, Outcome, mounted_for
from product import ERROR_TITLE, KEY_ADDED, KEY_ALREADY_ADDED, SAVE_FAILED_PREFIX

KEY = "tv_1234567"
KEPT_ASIDE = re.compile(r"agent-config\.json\.bad-(\d{8}T\d{6}Z)(-\d+)?")


def utc_now():
    return datetime.now(timezone.utc).replace(microsecond=0)


def test_settings_under_a_user_folder_with_czech_letters(agent):
    agent.use_appdata(agent.tmp_path / "Uživatelé" / "Jiří Nováková" / "AppData" / "Roaming")
    assert agent.run("--add", KEY) == Outcome(0, b"", [KEY_ADDED])
    agent.assert_single_unit(KEY)
    assert agent.run("--add", KEY) == Outcome(0, b"", [KEY_ALREADY_ADDED])  # read back from there


@pytest.mark.parametrize("appdata", [None, ""], ids=["unset", "empty"])
def test_without_appdata_the_settings_are_in_the_home_config(native_agent, appdata):
    native_agent.use_home_config(appdata)
    assert native_agent.run("--add", KEY) == Outcome(0, b"", [KEY_ADDED])
    native_agent.assert_single_unit(KEY)


def test_an_addition_keeps_everything_else(agent):
    # A key protected for another Windows user (or unreadable here) stays exactly as stored.
    foreign_key = "dpapi:" + base64.b64encode(b"protected for someone else").decode()
    agent.write_settings({
        "serverUrl": "wss://example.test/api/agent/ws",
        "units": [{"apiKey": "tv_1111111", "name": "Účetní kancelář Nováková", "unitId": 42,
                   "enabled": False},
                  {"apiKey": foreign_key, "enabled": True}],
        "autoStart": True,
        "showNotify": False,
    })
    assert agent.run("--add", KEY) == Outcome(0, b"", [KEY_ADDED])
    settings = agent.settings()
    assert (settings["serverUrl"], settings["autoStart"], settings["showNotify"]) == (
        "wss://example.test/api/agent/ws", True, False)
    first, foreign, added = settings["units"]
    assert (first["name"], first["unitId"], first["enabled"]) == (
        "Účetní kancelář Nováková", 42, False)
    agent.assert_stored_key(first["apiKey"], "tv_1111111")
    assert foreign == {"apiKey": foreign_key, "enabled": True}
    assert added["enabled"] is True
    agent.assert_stored_key(added["apiKey"], KEY)


@pytest.mark.parametrize("broken", [
    b'{"units": [',
    b"not JSON at all",
    b'{"units": "tv_7654321"}',
    b"",
], ids=["cut-short", "not-json", "wrong-type", "empty"])
def test_unreadable_settings_are_kept_aside(agent, broken):
    agent.write_settings(broken)
    before = utc_now()
    outcome = agent.run("--add", KEY)
    after = utc_now()
    assert outcome == Outcome(0, b"", [KEY_ADDED])  # no complaint about the old file
    agent.assert_single_unit(KEY)
    assert agent.settings()["showNotify"] is False
    current, kept = agent.settings_folder_names()
    assert current == "agent-config.json"
    match = KEPT_ASIDE.fullmatch(kept)
    assert match and not match[2], kept
    stamp = datetime.strptime(match[1], "%Y%m%dT%H%M%S%z")
    assert before <= stamp <= after
    assert (agent.settings_dir / kept).read_bytes() == broken


def test_an_earlier_kept_file_is_never_overwritten(agent):
    # One taken name for each second the run can fall into.
    start = utc_now()
    taken = {f"agent-config.json.bad-{start + timedelta(seconds=s):%Y%m%dT%H%M%SZ}": f"{s}".encode()
             for s in range(-1, 30)}
    for name, content in taken.items():
        agent.write_settings(content)
        agent.settings_file.rename(agent.settings_dir / name)
    agent.write_settings(b"{")
    assert agent.run("--add", KEY) == Outcome(0, b"", [KEY_ADDED])
    for name, content in taken.items():
        assert (agent.settings_dir / name).read_bytes() == content
    new = set(agent.settings_folder_names()) - set(taken) - {"agent-config.json"}
    assert len(new) == 1 and KEPT_ASIDE.fullmatch(new.pop())[2] == "-2"


def folder_is_a_file(agent, cleanup):
    agent.appdata.joinpath("TORVAK").write_bytes(b"a file where the folder belongs")


def folder_is_read_only(agent, cleanup):
    """Its mode says so; root, who writes there all the same, gets a read-only mount of it."""
    agent.settings_dir.mkdir()
    if os.geteuid() != 0:
        agent.settings_dir.chmod(0o500)
    else:
        cleanup.enter_context(mounted_for(agent, agent.settings_dir, READ_ONLY))


@pytest.mark.parametrize("make_unsaveable", [folder_is_a_file, folder_is_read_only])
def test_reports_settings_that_cannot_be_saved(agent, make_unsaveable):
    with contextlib.ExitStack() as cleanup:
        make_unsaveable(agent, cleanup)
        outcome = agent.run("--add", KEY)
    assert (outcome.code, outcome.stdout, len(outcome.boxes)) == (1, b"", 1), outcome
    title, text = outcome.boxes[0]
    assert title == ERROR_TITLE
    assert text.startswith(SAVE_FAILED_PREFIX) and len(text) > len(SAVE_FAILED_PREFIX), text
