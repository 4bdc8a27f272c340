#!/usr/bin/python3
"""A stand-in for the TORVAK service: the WebSocket side that agents connect to.

It accepts agents on /api/agent/ws, authenticates the keys it knows ("auth_ok" with the unit's
id and name) and refuses others ("auth_error"), keeps each connection alive with "ping"
messages, sends "send" and "test" requests on command and collects the agents' results. It can
also misbehave on command: stay silent after "auth", send "ping" before "auth_ok", close with
a given code, cut the connection, or stop pinging.

By hand:
    tools/sim/service_sim.py --port 8765 --control-port 8766 --unit tv_demo000001=42:Demo
Then point the agent's "serverUrl" at ws://127.0.0.1:8765/api/agent/ws and drive it over the
control API (JSON over HTTP, see `control_app`), e.g.
    curl -s localhost:8766/agents
    curl -s -X POST localhost:8766/send -d '{"key":"tv_demo000001","xml":"<a/>",
         "mserver":{"host":"127.0.0.1","port":5336,"username":"u","password":"p"}}'

In tests, import it: `sim = ServiceSim({...}); await sim.start()`.
"""
import argparse
import asyncio
import itertools
import json
import secrets
import time

import websockets
from aiohttp import web

REFUSED_TEXT = "Neplatný API klíč"


class CountingProtocol(websockets.WebSocketServerProtocol):
    """Counts the ping frames an agent sends (each one is answered with a pong)."""

    async def pong(self, data=b""):
        self.ping_frames = getattr(self, "ping_frames", 0) + 1
        await super().pong(data)


class AgentConnection:
    def __init__(self, ws, number):
        self.ws = ws
        self.number = number
        self.key = None
        self.auth = None
        self.authenticated = False
        self.closed = asyncio.Event()

    @property
    def ping_frames(self):
        return getattr(self.ws, "ping_frames", 0)

    def describe(self):
        return {
            "connection": self.number,
            "key": self.key,
            "authenticated": self.authenticated,
            "auth": self.auth,
            "userAgent": self.ws.request_headers.get("User-Agent"),
            "pingFrames": self.ping_frames,
            "open": not self.closed.is_set(),
        }


class ServiceSim:
    def __init__(self, units=None, app_ping_interval=20.0):
        # key -> (unit id, unit name); other keys get "auth_error".
        self.units = dict(units or {})
        self.app_ping_interval = app_ping_interval
        # Misbehaviour, for every key (True) or for a set of keys.
        self.silent_auth = set()          # never answer "auth"
        self.ping_before_auth_ok = set()  # "ping" where "auth_ok" should come
        self.silent_keys = set()          # no "ping" messages once authenticated
        self.connections = []           # every connection ever made, in order
        self.events = []                # (time, connection number, what, data)
        self.results = {}               # requestId -> result message
        self._result_waiters = {}
        self._request_ids = itertools.count(1)
        # Request ids are unique like the real service's: an agent's journal remembers every id
        # it has answered, also from an earlier run of the simulator.
        self._request_id_prefix = f"r{secrets.token_hex(4)}-"
        self._server = None
        self.port = None

    # ---- life ----

    async def start(self, host="127.0.0.1", port=0, backlog=100):
        # backlog: connections the kernel holds for accepting; an agent with many units opens
        # them all at once, and those beyond it wait for the SYN to be sent again (1 s, 3 s...).
        self._server = await websockets.serve(
            self._serve, host, port, create_protocol=CountingProtocol, max_size=None,
            ping_interval=None, backlog=backlog)
        self.port = self._server.sockets[0].getsockname()[1]
        return self

    async def stop(self):
        if self._server:
            self._server.close()
            for connection in self.connections:
                connection.ws.transport.abort()
            await self._server.wait_closed()
            self._server = None

    @property
    def url(self):
        return f"ws://127.0.0.1:{self.port}/api/agent/ws"

    # ---- what agents see ----

    def _log(self, connection, what, data=None):
        self.events.append((time.monotonic(), connection.number, what, data))

    async def _serve(self, ws, path=None):
        connection = AgentConnection(ws, len(self.connections) + 1)
        self.connections.append(connection)
        self._log(connection, "connect", ws.path)
        try:
            if await self._authenticate(connection):
                keep_alive = asyncio.create_task(self._keep_alive(connection))
                try:
                    await self._read(connection)
                finally:
                    keep_alive.cancel()
        except websockets.ConnectionClosed:
            pass
        finally:
            self._log(connection, "closed", ws.close_code)
            connection.closed.set()

    async def _authenticate(self, connection):
        message = json.loads(await connection.ws.recv())
        connection.key = message.get("apiKey")
        connection.auth = message
        self._log(connection, "auth", message)
        if self._applies(self.silent_auth, connection.key):
            await connection.ws.wait_closed()
            return False
        if self._applies(self.ping_before_auth_ok, connection.key):
            await connection.ws.send(json.dumps({"type": "ping"}))
        unit = self.units.get(connection.key)
        if unit is None:
            await connection.ws.send(json.dumps({"type": "auth_error", "message": REFUSED_TEXT}))
            await connection.ws.wait_closed()
            return False
        unit_id, unit_name = unit
        await connection.ws.send(
            json.dumps({"type": "auth_ok", "unitId": unit_id, "unitName": unit_name}))
        connection.authenticated = True
        return True

    async def _read(self, connection):
        async for raw in connection.ws:
            message = json.loads(raw)
            self._log(connection, "message", message)
            if message.get("type") == "result":
                request_id = message.get("requestId")
                self.results[request_id] = message
                waiter = self._result_waiters.pop(request_id, None)
                if waiter and not waiter.done():
                    waiter.set_result(message)

    async def _keep_alive(self, connection):
        while True:
            await asyncio.sleep(self.app_ping_interval)
            if not self._applies(self.silent_keys, connection.key):
                await connection.ws.send(json.dumps({"type": "ping"}))

    @staticmethod
    def _applies(keys, key):
        return keys is True or key in keys

    # ---- commands ----

    def live(self, key):
        """The open, authenticated connection of a key, or None."""
        for connection in reversed(self.connections):
            if connection.key == key and connection.authenticated and not connection.closed.is_set():
                return connection
        return None

    async def wait_live(self, key, timeout=30.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.live(key):
                return self.live(key)
            await asyncio.sleep(0.02)
        raise TimeoutError(f"no authenticated connection for {key}")

    async def request(self, key, message, timeout=90.0):
        """Sends a "send" or "test" to the key's connection and waits for its result."""
        message = dict(message)
        message.setdefault("requestId", f"{self._request_id_prefix}{next(self._request_ids)}")
        waiter = asyncio.get_running_loop().create_future()
        self._result_waiters[message["requestId"]] = waiter
        connection = await self.wait_live(key)
        await connection.ws.send(json.dumps(message, ensure_ascii=False))
        return await asyncio.wait_for(waiter, timeout)

    async def send_raw(self, key, text):
        connection = await self.wait_live(key)
        await connection.ws.send(text)

    async def close(self, key, code=1000):
        """Closes the key's connection with a close code; 1006 cuts it without one."""
        connection = await self.wait_live(key)
        if code == 1006:
            connection.ws.transport.abort()
        else:
            await connection.ws.close(code)
        await connection.closed.wait()

    def state(self):
        return {
            "url": self.url,
            "agents": [c.describe() for c in self.connections],
            "results": self.results,
        }


def control_app(sim):
    """JSON over HTTP: GET /agents, POST /send, /test, /close, /behaviour, /raw."""
    routes = web.RouteTableDef()

    @routes.get("/agents")
    async def agents(_):
        return web.json_response(sim.state())

    @routes.get("/events")
    async def events(_):
        return web.json_response([list(event) for event in sim.events])

    async def request(body, kind):
        message = {"type": kind, "mserver": body.get("mserver", {})}
        if kind == "send":
            message["xml"] = body.get("xml", "")
        if "requestId" in body:
            message["requestId"] = body["requestId"]
        return await sim.request(body["key"], message, body.get("timeout", 90.0))

    @routes.post("/send")
    async def send(req):
        return web.json_response(await request(await req.json(), "send"))

    @routes.post("/test")
    async def test(req):
        return web.json_response(await request(await req.json(), "test"))

    @routes.post("/raw")
    async def raw(req):
        body = await req.json()
        await sim.send_raw(body["key"], body["text"])
        return web.json_response({"ok": True})

    @routes.post("/close")
    async def close(req):
        body = await req.json()
        await sim.close(body["key"], body.get("code", 1000))
        return web.json_response({"ok": True})

    @routes.post("/behaviour")
    async def behaviour(req):
        body = await req.json()
        # Each takes true (every key) or a list of keys.
        def keys(name, current):
            value = body.get(name, current)
            return value if value is True else set(value)

        sim.silent_auth = keys("silentAuth", sim.silent_auth)
        sim.ping_before_auth_ok = keys("pingBeforeAuthOk", sim.ping_before_auth_ok)
        sim.silent_keys = keys("silentKeys", sim.silent_keys)
        sim.app_ping_interval = body.get("appPingInterval", sim.app_ping_interval)
        for key, unit in body.get("units", {}).items():
            sim.units[key] = (unit[0], unit[1])
        return web.json_response({"ok": True})

    app = web.Application()
    app.add_routes(routes)
    return app


def parse_unit(text):
    key, _, unit = text.partition("=")
    unit_id, _, name = unit.partition(":")
    return key, (int(unit_id or 0), name)


async def main(args):
    sim = ServiceSim(dict(parse_unit(u) for u in args.unit), args.app_ping_interval)
    await sim.start(args.host, args.port)
    runner = web.AppRunner(control_app(sim))
    await runner.setup()
    site = web.TCPSite(runner, args.host, args.control_port)
    await site.start()
    control_port = runner.addresses[0][1]
    print(json.dumps({"url": sim.url, "control": f"http://{args.host}:{control_port}"}), flush=True)
    await asyncio.Event().wait()


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--control-port", type=int, default=0)
    parser.add_argument("--unit", action="append", default=[], metavar="KEY=ID:NAME")
    parser.add_argument("--app-ping-interval", type=float, default=20.0)
    try:
        asyncio.run(main(parser.parse_args()))
    except KeyboardInterrupt:
        pass
