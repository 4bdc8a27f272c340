"""The service simulator (tools/sim/service_sim.py) for the connection client's tests: its
WebSocket address and its control API. Tests register their own keys (POST /behaviour with
"units"), so that they do not disturb each other. "ping" messages come every 0.2 s, well
inside the shortened read limit the tests use."""
import pathlib
import sys

from aiohttp import web

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tools" / "sim"))
from service_sim import ServiceSim, control_app  # noqa: E402


async def start(ctx):
    sim = await ServiceSim({}, app_ping_interval=0.2).start()
    runner = web.AppRunner(control_app(sim), access_log=None)
    await runner.setup()
    site = web.TCPSite(runner, "127.0.0.1", 0)
    await site.start()
    control_port = runner.addresses[0][1]
    return {
        "TORVAK_PEER_SERVICE": sim.url,
        "TORVAK_PEER_SERVICE_CONTROL": f"http://127.0.0.1:{control_port}",
    }
