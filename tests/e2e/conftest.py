"""Fixtures: an `agent` for each program (native, and Windows under Wine), each test with a
settings folder and guard of its own."""

import os
import shutil

import pytest

from agents import (NATIVE_AGENT, ROOT, UIDRIVER, WINDOWS_AGENT, WINEPREFIX, NativeAgent,
                    WindowsAgent, wine_mutex_exists)
from screen import ARTEFACTS, Screen, require_tools, x_display


@pytest.fixture(scope="session")
def wine_env():
    """The environment for Wine: the project's prefix, shared by every start so that they meet
    in one wineserver (and one guard mutex), and a display."""
    missing = [str(path.relative_to(ROOT)) for path in (WINDOWS_AGENT, UIDRIVER) if not path.exists()]
    if missing:
        pytest.skip(f"not built: {', '.join(missing)} (cmake --build --preset windows)")
    if not shutil.which("wine"):
        pytest.skip("wine is not installed")
    # Wine's own diagnostics stay on: a program that cannot reach the display, for one, ends
    # with exit code 1 and says why only there.
    env = {**os.environ, "WINEPREFIX": str(WINEPREFIX), "WINEDEBUG": "-all,err+winediag",
           "WINEDLLOVERRIDES": "mscoree,mshtml="}
    # Wine reads arguments and file names in the Linux locale's character set.
    locale = env.get("LC_ALL") or env.get("LC_CTYPE") or env.get("LANG") or ""
    if "utf-8" not in locale.lower() and "utf8" not in locale.lower():
        env["LC_ALL"] = "C.UTF-8"
    if not os.environ.get("DISPLAY") and not shutil.which("Xvfb"):
        pytest.skip("no DISPLAY and no Xvfb for the Windows message boxes")
    with x_display() as display:
        env["DISPLAY"] = display
        if wine_mutex_exists(env, timeout=0):
            pytest.fail(f"a TORVAK agent already runs in {WINEPREFIX}; end it first")
        yield env


def native_agent_for(tmp_path):
    if not NATIVE_AGENT.exists():
        pytest.skip(f"not built: {NATIVE_AGENT.relative_to(ROOT)} (cmake --build --preset native)")
    return NativeAgent(tmp_path)


@pytest.fixture(params=["native", "windows"])
def agent(request, tmp_path):
    if request.param == "native":
        made = native_agent_for(tmp_path)
    else:
        made = WindowsAgent(tmp_path, request.getfixturevalue("wine_env"))
    yield made
    made.kill_all()  # a failed test must not leave an agent holding the guard


@pytest.fixture
def native_agent(tmp_path):
    made = native_agent_for(tmp_path)
    yield made
    made.kill_all()


@pytest.fixture
def windows_agent(tmp_path, wine_env):
    """The Windows agent alone, for what only it has (the tray, the key-entry window), with no
    registration to start at log-on before or after the test: the prefix's registry is shared."""
    require_tools()
    made = WindowsAgent(tmp_path, wine_env)
    made.remove_autostart_registration()
    yield made
    made.kill_all()
    made.remove_autostart_registration()


@pytest.fixture
def screen(request, wine_env):
    """The display of the Windows agents; screenshots under build/e2e-artefacts/<test>/."""
    return Screen(wine_env["DISPLAY"], ARTEFACTS / request.node.name)
