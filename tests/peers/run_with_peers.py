#!/usr/bin/python3
"""Runs a test program beside the network peers it talks to.

Every module named peer_*.py in this folder has `async def start(ctx) -> dict[str, str]`: it
starts its servers on loopback in the shared event loop and returns environment variables that
tell the test program where they are (e.g. TORVAK_PEER_WS_ECHO=ws://127.0.0.1:41234/echo).
Tests that need a peer skip when its variable is absent, so the program also runs alone.

usage: run_with_peers.py [--list] -- PROGRAM [ARGS...]
  (for the Windows build PROGRAM is the Wine runner followed by the .exe)
"""
import asyncio
import importlib
import os
import pathlib
import subprocess
import sys
import tempfile
import threading

HERE = pathlib.Path(__file__).resolve().parent


class Context:
    """What peers share: a scratch folder and the event loop they run on."""

    def __init__(self, folder: pathlib.Path, loop: asyncio.AbstractEventLoop):
        self.dir = folder
        self.loop = loop

    @staticmethod
    def windows_path(path) -> str:
        """The path as a Windows program under Wine sees it (the Unix root is drive Z:)."""
        return "Z:" + str(path).replace("/", "\\")


def peer_modules():
    sys.path.insert(0, str(HERE))
    for path in sorted(HERE.glob("peer_*.py")):
        yield importlib.import_module(path.stem)


def start_peers(ctx: Context) -> dict:
    async def start_all():
        env = {}
        for module in peer_modules():
            env.update(await module.start(ctx))
        return env

    return asyncio.run_coroutine_threadsafe(start_all(), ctx.loop).result(timeout=120)


def stop_peers(loop: asyncio.AbstractEventLoop):
    """Ends every task of the peers before their loop stops, so that none is left pending when
    Python exits (which would print their tracebacks after the tests' own output)."""
    async def cancel_all():
        tasks = [task for task in asyncio.all_tasks() if task is not asyncio.current_task()]
        for task in tasks:
            task.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)

    try:
        asyncio.run_coroutine_threadsafe(cancel_all(), loop).result(timeout=30)
    finally:
        loop.call_soon_threadsafe(loop.stop)


def main(argv):
    if "--" not in argv:
        print(__doc__, file=sys.stderr)
        return 2
    command = argv[argv.index("--") + 1:]
    loop = asyncio.new_event_loop()
    threading.Thread(target=loop.run_forever, daemon=True).start()
    with tempfile.TemporaryDirectory(prefix="torvak-peers-") as folder:
        ctx = Context(pathlib.Path(folder), loop)
        peers_env = start_peers(ctx)
        if "--list" in argv[: argv.index("--")]:
            for name, value in sorted(peers_env.items()):
                print(f"{name}={value}", file=sys.stderr)
        env = dict(os.environ, **peers_env)
        result = subprocess.run(command, env=env)
        stop_peers(loop)
        return result.returncode


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
