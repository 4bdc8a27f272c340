#!/usr/bin/python3
"""A stand-in for the TORVAK service: the WebSocket side that agents connect to.

It accepts agents on /api/agent/ws, authenticates the keys it knows ("auth_ok" with the unit's
id and name) and refuses others ("auth_error"), keeps each connection alive with "ping"
messages, sends "send" and "test" requests on command and collects the agents' results. It can
also misbehave on command: stay silent after "auth", send "ping" before "auth_ok", close with
a given code, cut the connection, or stop pinging; and, for a soak, drop a link silently (stop
reading and writing without closing the TCP connection) or stop reading for a while.

Every request is kept in a ledger (`ledger`: when it was sent and re-sent, on which connections,
and the results that came back). With `resend_after` set, the service acts as the real one does
when a result never came: a while after a unit has authenticated again, it sends every request
of that unit still without a result again, with the same "requestId", on the new connection.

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
    """Counts the ping frames an agent sends (each one is answered with a pong), and can stop
    reading: what arrives then stays in the kernel's buffers (so the agent's writes back up),
    and whatever had already been taken from the socket is held until reading resumes."""

    held = None  # bytes taken while not reading; None while reading

    async def pong(self, data=b""):
        self.ping_frames = getattr(self, "ping_frames", 0) + 1
        await super().pong(data)

    def stop_reading(self):
        if self.held is None:
            self.held = bytearray()
        if not self.transport.is_closing():
            self.transport.pause_reading()

    def resume_reading(self):
        held, self.held = self.held, None
        if held:
            super().data_received(bytes(held))
        if not self.transport.is_closing():
            self.transport.resume_reading()

    def data_received(self, data):
        if self.held is None:
            super().data_received(data)
            return
        self.held += data
        # The reader's own flow control may have resumed the transport.
        if not self.transport.is_closing():
            self.transport.pause_reading()


class AgentConnection:
    def __init__(self, ws, number):
        self.ws = ws
        self.number = number
        self.key = None
        self.auth = None
        self.authenticated = False
        self.dropped = False  # silently dropped: never read from or written to again
        self.last_result = None  # when the latest result came on it (monotonic)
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
            "dropped": self.dropped,
        }


class Request:
    """The service's record of one request: each send (time, connection number) and each
    result that came back (time, connection number, message)."""

    def __init__(self, key, message):
        self.key = key
        self.message = message
        self.sends = []
        self.results = []

    @property
    def id(self):
        return self.message["requestId"]

    @property
    def answered(self):
        return bool(self.results)

    def describe(self):
        return {"key": self.key, "type": self.message.get("type"), "sends": self.sends,
                "results": self.results}


class ServiceSim:
    def __init__(self, units=None, app_ping_interval=20.0):
        # key -> (unit id, unit name); other keys get "auth_error".
        self.units = dict(units or {})
        self.app_ping_interval = app_ping_interval
        # Misbehaviour, for every key (True) or for a set of keys.
        self.silent_auth = set()          # never answer "auth"
        self.ping_before_auth_ok = set()  # "ping" where "auth_ok" should come
        self.silent_keys = set()          # no "ping" messages once authenticated
        # Seconds after a unit's "auth_ok" until its requests without a result are sent again;
        # None: never.
        self.resend_after = None
        # Results for these requestIds are thrown away as if they never came (to prove that a
        # missing result is noticed).
        self.lose_results = set()
        # False keeps the data messages out of `events` (a long soak); results stay in `ledger`.
        self.log_messages = True
        self.connections = []           # every connection ever made, in order
        self.events = []                # (time, connection number, what, data)
        self.results = {}               # requestId -> result message (the latest)
        self.ledger = {}                # requestId -> Request, in the order first sent
        self._unanswered = {}           # key -> {requestId: Request} of those without a result
        self.lost_results = 0           # results thrown away on purpose (`lose_results`)
        self.results_received = 0       # result messages taken, in all
        self._result_waiters = {}
        self._request_ids = itertools.count(1)
        # Request ids are unique like the real service's: an agent's journal remembers every id
        # it has answered, also from an earlier run of the simulator.
        self._request_id_prefix = f"r{secrets.token_hex(4)}-"
        self._server = None
        self._tasks = set()
        self.port = None
        self.secure = False

    # ---- life ----

    async def start(self, host="127.0.0.1", port=0, backlog=100, ssl=None):
        # backlog: connections the kernel holds for accepting; an agent with many units opens
        # them all at once, and those beyond it wait for the SYN to be sent again (1 s, 3 s...).
        # ssl: a server ssl.SSLContext for wss, as the real service is reached.
        self.secure = ssl is not None
        for _ in range(100):
            try:
                self._server = await websockets.serve(
                    self._serve, host, port, create_protocol=CountingProtocol, max_size=None,
                    ping_interval=None, backlog=backlog, ssl=ssl)
                break
            except OSError:
                # Between a stop and a start, a connection may have taken the port as its own end.
                if not port:
                    raise
                await asyncio.sleep(0.1)
        else:
            raise OSError(f"port {port} stays taken")
        self.port = self._server.sockets[0].getsockname()[1]
        return self

    async def stop(self):
        if self._server:
            self._server.close()
            for connection in self.connections:
                connection.ws.transport.abort()
            await self._server.wait_closed()
            self._server = None
        for task in list(self._tasks):
            task.cancel()

    def _background(self, coroutine):
        task = asyncio.create_task(coroutine)
        self._tasks.add(task)
        task.add_done_callback(self._tasks.discard)

    @property
    def url(self):
        return f"{'wss' if self.secure else 'ws'}://127.0.0.1:{self.port}/api/agent/ws"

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
        if self.resend_after is not None:
            self._background(self._resend_later(connection))
        return True

    async def _read(self, connection):
        async for raw in connection.ws:
            message = json.loads(raw)
            if connection.dropped:
                continue  # taken from the socket just before the drop: never seen
            if self.log_messages:
                self._log(connection, "message", message)
            if message.get("type") == "result":
                self._take_result(connection, message)

    def _take_result(self, connection, message):
        request_id = message.get("requestId")
        if request_id in self.lose_results:
            self.lost_results += 1
            return
        self.results_received += 1
        connection.last_result = time.monotonic()
        request = self.ledger.get(request_id)
        if request is not None:
            request.results.append((time.monotonic(), connection.number, message))
            self._unanswered.get(request.key, {}).pop(request_id, None)
        self.results[request_id] = message
        waiter = self._result_waiters.pop(request_id, None)
        if waiter and not waiter.done():
            waiter.set_result(message)

    async def _keep_alive(self, connection):
        while True:
            await asyncio.sleep(self.app_ping_interval)
            if connection.dropped:
                return
            if not self._applies(self.silent_keys, connection.key):
                await connection.ws.send(json.dumps({"type": "ping"}))

    async def _resend_later(self, connection):
        """Sends the unit's requests that have no result yet, and went out on an earlier
        connection, again on this one."""
        await asyncio.sleep(self.resend_after)
        if self.live(connection.key) is not connection:
            return
        for request in list(self._unanswered.get(connection.key, {}).values()):
            if self.live(connection.key) is not connection:
                return  # the rest wait for the next connection
            if not request.answered and request.sends[-1][1] < connection.number:
                await self._send_request(connection, request)

    @staticmethod
    def _applies(keys, key):
        return keys is True or key in keys

    # ---- commands ----

    def live(self, key):
        """The open, authenticated connection of a key, or None. A silently dropped one counts
        until the unit connects again: the service cannot tell that it is dead."""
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
        await self._send_request(connection, self._enter(key, message))
        return await asyncio.wait_for(waiter, timeout)

    def post(self, key, message):
        """Sends a "send" or "test" (with its "requestId") on the key's live connection and
        returns at once: the write goes on in the background, so that a unit that is not read
        holds nobody else back. False when the key has no live connection. The ledger follows
        the request up."""
        connection = self.live(key)
        if connection is None:
            return False
        request = self._enter(key, message)
        request.sends.append((time.monotonic(), connection.number))
        self._background(self._write_request(connection, request))
        return True

    def _enter(self, key, message):
        request = self.ledger.get(message["requestId"])
        if request is None:
            request = self.ledger[message["requestId"]] = Request(key, message)
            self._unanswered.setdefault(key, {})[request.id] = request
        return request

    async def _send_request(self, connection, request):
        request.sends.append((time.monotonic(), connection.number))
        await self._write_request(connection, request)

    async def _write_request(self, connection, request):
        """A send counts once it is handed over; a link that breaks meanwhile, or was dropped
        silently, loses it, and a re-send after the next "auth_ok" makes up for it."""
        if connection.dropped:
            return
        try:
            await connection.ws.send(json.dumps(request.message, ensure_ascii=False))
        except websockets.ConnectionClosed:
            if self.resend_after is None:
                raise

    def outstanding(self):
        """The requests without a result, in the order first sent."""
        return [request for request in self.ledger.values() if not request.answered]

    def unanswered(self, key):
        """How many of the key's requests have no result yet."""
        return len(self._unanswered.get(key, ()))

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

    def drop(self, key, linger=60.0):
        """Drops the key's live connection silently, as a dead NAT entry would: nothing is read
        from it or written to it any more, and the TCP connection stays open for `linger`
        seconds (then it is cut, to free it). Whatever either side sends meanwhile is lost.
        False when the key has no live connection."""
        connection = self.live(key)
        if connection is None or connection.dropped:
            return False
        connection.dropped = True
        connection.ws.stop_reading()
        self._log(connection, "dropped")
        self._background(self._cut_later(connection, linger))
        return True

    async def _cut_later(self, connection, seconds):
        try:
            await asyncio.wait_for(connection.closed.wait(), seconds)
        except asyncio.TimeoutError:
            connection.ws.transport.abort()

    def stall(self, key, seconds, pings=0):
        """Stops reading the key's live connection for `seconds`, then reads on; meanwhile
        the service keeps writing, and first sends `pings` "ping" messages at once (a backlog),
        whose pongs back the agent's writes up. False when the key has no live connection."""
        connection = self.live(key)
        if connection is None or connection.ws.held is not None:
            return False
        connection.ws.stop_reading()
        self._log(connection, "stalled", seconds)
        self._background(self._stall(connection, seconds, pings))
        return True

    async def _stall(self, connection, seconds, pings):
        try:
            ping = json.dumps({"type": "ping"})
            for _ in range(pings):
                await connection.ws.send(ping)
        except websockets.ConnectionClosed:
            pass
        await asyncio.sleep(seconds)
        if not connection.dropped and not connection.closed.is_set():
            self._log(connection, "resumed")
            connection.ws.resume_reading()

    def state(self):
        return {
            "url": self.url,
            "agents": [c.describe() for c in self.connections],
            "results": self.results,
        }

    def ledger_state(self):
        return {request_id: request.describe() for request_id, request in self.ledger.items()}


def control_app(sim):
    """JSON over HTTP: GET /agents, /events, /ledger; POST /send, /test, /close, /drop, /stall,
    /behaviour, /raw."""
    routes = web.RouteTableDef()

    @routes.get("/agents")
    async def agents(_):
        return web.json_response(sim.state())

    @routes.get("/events")
    async def events(_):
        return web.json_response([list(event) for event in sim.events])

    @routes.get("/ledger")
    async def ledger(_):
        return web.json_response(sim.ledger_state())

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

    @routes.post("/drop")
    async def drop(req):
        body = await req.json()
        return web.json_response({"ok": sim.drop(body["key"], body.get("linger", 60.0))})

    @routes.post("/stall")
    async def stall(req):
        body = await req.json()
        return web.json_response(
            {"ok": sim.stall(body["key"], body.get("seconds", 5.0), body.get("pings", 0))})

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
        sim.resend_after = body.get("resendAfter", sim.resend_after)
        sim.lose_results = set(body.get("loseResults", sim.lose_results))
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
