"""The mServer simulator (tools/sim/mserver_sim.py) over HTTP and over HTTPS with the test CA,
plus a port where nothing listens and one that accepts connections and never says a word, for
the accounting bridge's tests. The simulator records
every request; a test finds its own by a marker in the document or by the path."""
import asyncio
import json
import pathlib
import socket
import sys

from aiohttp import web

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parents[1] / "tools" / "sim"))
from mserver_sim import MServerSim  # noqa: E402
from test_ca import TestCA  # noqa: E402


def records_app(sims):
    """GET /requests: what each simulator received, bodies as Latin-1 text (byte for byte)."""
    async def requests(_):
        return web.json_response({
            name: [dict(r, headers=[[k.decode(), v.decode("latin-1")] for k, v in r["headers"]],
                        body=r["body"].decode("latin-1")) for r in sim.requests]
            for name, sim in sims.items()})

    app = web.Application()
    app.router.add_get("/requests", requests)
    return app


def unused_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


_servers = []  # kept for the peers' life


async def silent_listener():
    """Accepts and keeps connections without reading or writing: a handshake there never ends."""
    held = []

    async def hold(reader, writer):
        held.append(writer)

    return await asyncio.start_server(hold, "127.0.0.1", 0)


async def start(ctx):
    plain = await MServerSim().start()
    plain.slow_seconds = 3.0
    secure = await MServerSim(name="SIM-TLS").start(
        ssl_context=TestCA.create(ctx.dir).server_context("good"))
    runner = web.AppRunner(records_app({"http": plain, "https": secure}), access_log=None)
    await runner.setup()
    site = web.TCPSite(runner, "127.0.0.1", 0)
    await site.start()
    silent = await silent_listener()
    _servers.append(silent)
    return {
        "TORVAK_PEER_MSERVER": json.dumps({
            "httpPort": plain.port, "httpsPort": secure.port, "closedPort": unused_port(),
            "silentPort": silent.sockets[0].getsockname()[1],
            "user": plain.user, "password": plain.password,
            "records": f"http://127.0.0.1:{runner.addresses[0][1]}/requests"}),
    }
