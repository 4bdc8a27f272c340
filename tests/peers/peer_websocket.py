"""WebSocket peers for the client's tests: a well-behaved server (Python `websockets`), the same
over TLS, and a raw server that misbehaves on purpose and records what the client sent.

TORVAK_PEER_WS          ws://127.0.0.1:PORT, the `websockets` server; its paths:
    /echo                 echoes every message
    /headers              sends the request's headers as a JSON object (names in lower case)
    /ping                 pings with PING_PAYLOAD; after the pong sends "pong ok" (else "no pong")
    /fragments            sends "Hello" as "Hel", "lo" with a ping between, then "pong ok"
    /close?code=N&reason=R   closes with status N and reason R
    /big                  sends one text message of BIG_SIZE bytes (BIG_PATTERN repeated)
TORVAK_PEER_WSS         wss://127.0.0.1:PORT, the same server with the test CA's "good" certificate
TORVAK_PEER_WSS_CA_PEM  the test CA's certificate, PEM text
TORVAK_PEER_WS_RAW      ws://127.0.0.1:PORT, the raw server; its paths are the keys of
    HANDSHAKE_FAULTS (answers that do not switch protocols), of FRAME_FAULTS (a proper answer,
    then those bytes), and of SCRIPTS (below). With ?id=NAME it records the client's frames
    until the client's close frame (answered with an echo) or the end of the stream; then
    /report?id=NAME sends them as one text message: a JSON list of {"fin", "rsv", "opcode",
    "masked", "key", "payload"} (key and payload in hex, the payload unmasked).
    Every pong the raw server receives is answered with a text message "pong " + its payload.
    Two more paths: /hang never answers the upgrade; /deaf answers it, then reads nothing, so
    that the client's writes fill the buffers and stall.
"""
import asyncio
import base64
import hashlib
import json
import struct
import urllib.parse

import websockets

from test_ca import TestCA

_keep = []  # servers live as long as the loop

PING_PAYLOAD = b"ping\x00\xff"
BIG_PATTERN = "0123456789abcdefghijklmnopqrstuvwxyz"
BIG_SIZE = 50 * 1024 * 1024
_ACCEPT_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
_WAIT = 10  # seconds any peer waits for the client before it gives up


# The well-behaved server.

async def _ping_then_report(ws, pong_waiter):
    try:
        await asyncio.wait_for(pong_waiter, _WAIT)
        await ws.send("pong ok")
    except asyncio.TimeoutError:
        await ws.send("no pong")


async def _fragments(ws):
    pong_waiter = []

    async def parts():
        yield "Hel"
        pong_waiter.append(await ws.ping(b"between"))
        yield "lo"

    await ws.send(parts())
    await _ping_then_report(ws, pong_waiter[0])


_BIG = None


def _big():
    global _BIG
    if _BIG is None:
        _BIG = (BIG_PATTERN * (BIG_SIZE // len(BIG_PATTERN) + 1))[:BIG_SIZE]
    return _BIG


async def _serve(ws):
    url = urllib.parse.urlsplit(ws.path)
    query = dict(urllib.parse.parse_qsl(url.query))
    try:
        if url.path == "/echo":
            async for message in ws:
                await ws.send(message)
        elif url.path == "/headers":
            await ws.send(json.dumps({k.lower(): v for k, v in ws.request_headers.raw_items()}))
        elif url.path == "/ping":
            await _ping_then_report(ws, await ws.ping(PING_PAYLOAD))
        elif url.path == "/fragments":
            await _fragments(ws)
        elif url.path == "/close":
            await ws.close(int(query["code"]), query.get("reason", ""))
        elif url.path == "/big":
            await ws.send(_big())
        await ws.wait_closed()
    except websockets.ConnectionClosed:
        pass


async def _well_behaved(ssl_context=None):
    server = await websockets.serve(_serve, "127.0.0.1", 0, ssl=ssl_context, max_size=None,
                                    compression=None, ping_interval=None, close_timeout=_WAIT)
    _keep.append(server)
    return server.sockets[0].getsockname()[1]


# The raw server.

def _accept(key: str) -> str:
    return base64.b64encode(hashlib.sha1((key + _ACCEPT_GUID).encode()).digest()).decode()


def _answer(key, status="101 Switching Protocols", upgrade="websocket", connection="Upgrade",
            accept=None) -> bytes:
    lines = [f"HTTP/1.1 {status}"]
    if upgrade:
        lines.append(f"Upgrade: {upgrade}")
    if connection:
        lines.append(f"Connection: {connection}")
    lines.append(f"Sec-WebSocket-Accept: {accept or _accept(key)}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def frame(first: int, payload: bytes = b"", mask: bytes = None) -> bytes:
    """A frame as a server would send it, `first` being its whole first byte."""
    n = len(payload)
    mask_bit = 0x80 if mask else 0
    if n < 126:
        header = struct.pack("!BB", first, mask_bit | n)
    elif n < 65536:
        header = struct.pack("!BBH", first, mask_bit | 126, n)
    else:
        header = struct.pack("!BBQ", first, mask_bit | 127, n)
    if mask:
        payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        header += mask
    return header + payload


HANDSHAKE_FAULTS = {
    "/status-200": lambda key: b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
    "/no-upgrade": lambda key: _answer(key, upgrade=None),
    "/no-connection": lambda key: _answer(key, connection=None),
    "/wrong-accept": lambda key: _answer(key, accept=_accept("another key")),
    "/not-http": lambda key: b"SSH-2.0-OpenSSH_9.2\r\n\r\n",
    "/cut-answer": lambda key: b"HTTP/1.1 101 Switching Protocols\r\nUpgr",
}

FRAME_FAULTS = {
    "/masked": frame(0x81, b"masked", mask=b"\x01\x02\x03\x04"),
    "/reserved-bits": frame(0xC1, b"deflated?"),
    "/reserved-opcode": frame(0x83, b"three"),
    "/fragmented-ping": frame(0x09, b"half") + frame(0x80, b"ping"),
    "/long-ping": frame(0x89, b"p" * 126),
    "/lone-continuation": frame(0x80, b"orphan"),
    "/data-inside-message": frame(0x01, b"begun ") + frame(0x81, b"anew"),
    "/close-of-one-byte": b"\x88\x01\x03",
    "/cut-frame": frame(0x81, b"whole") + frame(0x81, b"cut short")[:6],
    "/end": b"",
}

# Sent after a proper answer, the client's frames then recorded.
SCRIPTS = {
    "/record": b"",
    "/silent": b"",
    "/with-answer": frame(0x81, b"early"),
    "/ping": frame(0x89, b"raw\x00ping"),
    "/close-with-code": frame(0x88, struct.pack("!H", 4002) + b"raw"),
    "/close-without-code": frame(0x88),
    "/pings-then-message": frame(0x89, b"1") + frame(0x01, b"a") + frame(0x89, b"2")
    + frame(0x00, b"b") + frame(0x89, b"3") + frame(0x80, b"c"),
}

_recordings = {}  # id -> list of frames
_recorded = {}    # id -> asyncio.Event, set once the recording ended


async def _read_head(reader):
    head = await reader.readuntil(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    target = lines[0].split(" ")[1]
    headers = {}
    for line in lines[1:]:
        if ":" in line:
            name, value = line.split(":", 1)
            headers[name.strip().lower()] = value.strip()
    return urllib.parse.urlsplit(target), headers


async def _read_frame(reader):
    first, second = await reader.readexactly(2)
    n = second & 0x7F
    if n == 126:
        (n,) = struct.unpack("!H", await reader.readexactly(2))
    elif n == 127:
        (n,) = struct.unpack("!Q", await reader.readexactly(8))
    key = await reader.readexactly(4) if second & 0x80 else b""
    payload = await reader.readexactly(n)
    if key:
        payload = bytes(b ^ key[i % 4] for i, b in enumerate(payload))
    return {"fin": bool(first & 0x80), "rsv": (first >> 4) & 7, "opcode": first & 0x0F,
            "masked": bool(key), "key": key.hex(), "payload": payload.hex()}


async def _record(reader, writer, frames):
    """Reads the client's frames until its close frame (echoed) or the end of the stream."""
    try:
        while True:
            got = await asyncio.wait_for(_read_frame(reader), _WAIT)
            frames.append(got)
            payload = bytes.fromhex(got["payload"])
            if got["opcode"] == 0xA:
                writer.write(frame(0x81, b"pong " + payload))
            if got["opcode"] == 0x8:
                writer.write(frame(0x88, payload[:2]))
                await writer.drain()
                return
    except (asyncio.IncompleteReadError, asyncio.TimeoutError, ConnectionError):
        return


async def _report(writer, key, name):
    await asyncio.wait_for(_recorded.setdefault(name, asyncio.Event()).wait(), _WAIT)
    report = json.dumps(_recordings.get(name, [])).encode()
    writer.write(_answer(key) + frame(0x81, report) + frame(0x88, struct.pack("!H", 1000)))
    await writer.drain()


async def _raw(reader, writer):
    name = None
    try:
        url, headers = await asyncio.wait_for(_read_head(reader), _WAIT)
        key = headers.get("sec-websocket-key", "")
        name = dict(urllib.parse.parse_qsl(url.query)).get("id")
        if name is not None and url.path != "/report":
            _recordings[name], _recorded[name] = [], asyncio.Event()
        if url.path == "/report":
            name, report_of = None, name
            await _report(writer, key, report_of)
        elif url.path == "/hang":
            await reader.read()  # answers never; waits for the client to leave
        elif url.path == "/deaf":
            writer.write(_answer(key))
            writer.transport.pause_reading()
            await asyncio.sleep(_WAIT)
        elif url.path in HANDSHAKE_FAULTS:
            writer.write(HANDSHAKE_FAULTS[url.path](key))
        elif url.path in FRAME_FAULTS or url.path in SCRIPTS:
            writer.write(_answer(key) + FRAME_FAULTS.get(url.path, SCRIPTS.get(url.path)))
            if url.path not in ("/end", "/cut-frame"):
                await _record(reader, writer, _recordings[name] if name is not None else [])
        await writer.drain()
    except (asyncio.IncompleteReadError, asyncio.TimeoutError, ConnectionError, IndexError):
        pass
    finally:
        if name is not None:
            _recorded.setdefault(name, asyncio.Event()).set()
        writer.close()


async def start(ctx):
    ca = TestCA.create(ctx.dir)
    raw = await asyncio.start_server(_raw, "127.0.0.1", 0)
    _keep.append(raw)
    return {
        "TORVAK_PEER_WS": f"ws://127.0.0.1:{await _well_behaved()}",
        "TORVAK_PEER_WSS": f"wss://127.0.0.1:{await _well_behaved(ca.server_context('good'))}",
        "TORVAK_PEER_WSS_CA_PEM": ca.ca_pem,
        "TORVAK_PEER_WS_RAW": f"ws://127.0.0.1:{raw.sockets[0].getsockname()[1]}",
    }
