"""The soak's checks can fail: a small campaign (tools/soak) against the native agent, without
faults, in which one result is thrown away by the service, one document is sent a second time
under a requestId of its own, and the sanitized agent's heap probe keeps 64 KiB more every half
second. The soak must name all three and end with exit code 1; the other checks stay quiet."""

import json
import subprocess
import sys

import pytest

from agents import NATIVE_AGENT, ROOT

SOAK = ROOT / "tools" / "soak" / "soak.py"


def test_the_soak_names_a_lost_result_a_document_imported_twice_and_kept_memory(tmp_path):
    if not NATIVE_AGENT.exists():
        pytest.skip(f"not built: {NATIVE_AGENT.relative_to(ROOT)} (cmake --build --preset native)")
    folder = tmp_path / "soak"
    run = subprocess.run(
        [sys.executable, str(SOAK), "--units", "4", "--requests", "240", "--duration", "12",
         "--drain", "4", "--faults", "none", "--sabotage", "lose-result,duplicate,keep-heap",
         "--folder", str(folder), "--report", "-"],
        stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=240)

    assert run.returncode == 1, run.stdout + run.stderr
    saved = json.loads((folder / "soak.json").read_text())
    verdict = {check["name"]: check for check in saved["verdict"]}
    lost = saved["observations"]["sabotaged"]["lostResult"]
    first, again = saved["observations"]["sabotaged"]["duplicate"]
    missing = verdict["every request has a result"]
    assert (missing["ok"], missing["summary"]) == (
        False, f"1 of 241 requests never got a result: {lost}")
    twice = verdict["no document imported twice"]
    assert not twice["ok"] and twice["summary"] == f"1 document imported more than once (1 extra import): {first}"
    assert any(first in line and again in line for line in twice["details"]), twice["details"]
    kept = verdict["memory kept per request"]
    assert not kept["ok"] and kept["summary"].startswith("heap held at its lowest"), kept
    for quiet in ("results match their documents", "no crash, no sanitizer report",
                  "the run did what it claims"):
        assert verdict[quiet]["ok"], verdict[quiet]
    assert f"FAIL every request has a result: 1 of 241 requests never got a result: {lost}" \
        in run.stdout
