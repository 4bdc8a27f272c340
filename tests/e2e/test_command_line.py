"""Commands that print and end: they show no box and write no settings."""

import pytest

from agents import Outcome
from product import HELP_TEXT, USAGE_LINE, VERSION_LINE


@pytest.mark.parametrize("args, printed", [
    (["--version"], VERSION_LINE),
    (["-v"], VERSION_LINE),
    (["--help"], HELP_TEXT),
    (["-h"], HELP_TEXT),
    (["--add"], USAGE_LINE),
    (["-a"], USAGE_LINE),
])
def test_prints_and_ends(agent, args, printed):
    assert agent.run(*args) == Outcome(0, printed, [])
    assert agent.settings_folder_names() == []
