#!/usr/bin/python3
"""The demo that `./dev demo` runs: the Windows agent under Wine against both simulators.

It starts the service and mServer simulators on loopback, adds a demo unit with the agent's own
command line, starts the agent in a Wine virtual desktop (on your display if there is one, else
on an Xvfb of its own), waits for the tray icon to turn green, sends two documents and a test
through the service as the cloud would, prints what came back and what the mServer received,
and ends the agent from its tray menu. Screenshots go to build/demo/.
"""
import argparse
import os
import shutil
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

from agents import WINDOWS_AGENT, WINEPREFIX, WindowsAgent, eventually  # noqa: E402
from screen import (GREEN, MENU_QUIT, Screen, below_units, choose_in_tray_menu,  # noqa: E402
                    x_display)
from simulators import Simulators, invoice_document  # noqa: E402

DEMO_KEY = "tv_demo00000001"
DEMO_UNIT = (4201, "Demo účetní jednotka s.r.o.")

DOCUMENTS = [
    invoice_document(3, "DEMO1", "Řemesla Čížek s.r.o.", "Oprava střechy – Žluťoučký kůň"),
    invoice_document(2, "DEMO2", "Papírnictví Šťastná", "Kancelářské potřeby, duben"),
]


def say(text):
    print(f"== {text}", flush=True)


def wine_environment(display):
    env = {**os.environ, "WINEPREFIX": str(WINEPREFIX), "WINEDEBUG": "-all",
           "WINEDLLOVERRIDES": "mscoree,mshtml=", "DISPLAY": display}
    locale = env.get("LC_ALL") or env.get("LC_CTYPE") or env.get("LANG") or ""
    if "utf-8" not in locale.lower() and "utf8" not in locale.lower():
        env["LC_ALL"] = "C.UTF-8"
    return env


def show_result(what, result):
    shown = {key: value for key, value in result.items() if key not in ("type", "requestId")}
    print(f"   {what}: {shown}", flush=True)


def run_demo(display, work, interactive):
    screen = Screen(display, ROOT / "build" / "demo")
    sims = Simulators({DEMO_KEY: DEMO_UNIT})
    agent = WindowsAgent(work, wine_environment(display))
    try:
        say(f"service simulator at {sims.service_url}, mServer simulator at "
            f"http://127.0.0.1:{sims.mserver.port}")
        agent.write_settings({"serverUrl": sims.service_url})
        outcome = agent.run("--add", DEMO_KEY)
        say(f"torvak-agent.exe --add {DEMO_KEY}: exit code {outcome.code}, "
            f"boxes {[box.text for box in outcome.boxes]}")

        say("starting the agent (a Wine virtual desktop on display " + display + ")")
        running = agent.start()
        agent.wait_running(running)
        sims.wait_live(DEMO_KEY, 60)
        icon = screen.wait_for_disc(GREEN, "tray green")
        say(f"the unit is connected and the tray icon is green (screenshot: {screen.artefacts})")

        for number, document in enumerate(DOCUMENTS, 1):
            show_result(f"send of document {number}", sims.send(DEMO_KEY, document))
        show_result("test of the mServer", sims.test(DEMO_KEY))

        say("what the mServer received")
        for request in sims.mserver.requests:
            headers = {name.decode(): value.decode() for name, value in request["headers"]}
            body = request["body"]
            declaration = body.split(b"?>", 1)[0].decode("cp1250") + "?>" if body else ""
            print(f"   {request['method']} {request['path']}  {len(body)} bytes  "
                  f"STW-Application: {headers.get('STW-Application', '-')}  {declaration}",
                  flush=True)

        if interactive:
            input("== the agent runs; press Enter to end it from its tray menu ")
        say("quitting from the tray menu")
        choose_in_tray_menu(agent, screen, icon, below_units(MENU_QUIT, 1))  # the demo unit
        say(f"the agent ended with exit code {running.wait().code}")
    finally:
        agent.kill_all()
        sims.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.parse_args()
    if not WINDOWS_AGENT.exists():
        sys.exit(f"not built: {WINDOWS_AGENT} (./dev build)")
    work = Path(tempfile.mkdtemp(prefix="torvak-demo-"))
    try:
        with x_display() as display:
            run_demo(display, work, sys.stdin.isatty())
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
