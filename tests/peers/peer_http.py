"""HTTP/1.1 peers for the HTTP client tests: one server, plain and over TLS, whose paths answer
in the ways a client has to cope with. Each answer is written byte by byte as given here.

TORVAK_PEER_HTTP     http://127.0.0.1:PORT
TORVAK_PEER_HTTPS    https://localhost:PORT (certificate "good" of the test CA; the CA is
                     TORVAK_PEER_TLS_CA_PEM of peer_tls)

Paths (the query gives n, the body size, where it says so):
/echo          200 whose body is the request exactly as received (head and body)
/length?n=     200 with Content-Length and pattern(n)
/chunked?n=    200 chunked: chunks of varied sizes, some with extensions, then trailers
/close?n=      200 without a length, pattern(n), then the connection ends
/continue      100 Continue and 102 Processing, then 200 with Content-Length
/nocontent     204
/redirect      302 to /echo, with a body
/slow?ms=      waits, then answers 200 "slow"
/trickle       200 chunked, one small chunk every 50 ms, never ending
/silent        reads the request and never answers
/malformed     a status line that is not HTTP, then the connection ends
"""
import asyncio
import urllib.parse

from test_ca import TestCA

_keep = []


def pattern(n: int) -> bytes:
    """Body bytes the tests can recompute: every byte value occurs."""
    return bytes((i * 31 + 7) % 256 for i in range(n))


async def _read_request(reader) -> bytes:
    head = await reader.readuntil(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    return head + await reader.readexactly(length)


def _answer(status: str, body: bytes, *headers: str) -> bytes:
    head = [f"HTTP/1.1 {status}", *headers, f"Content-Length: {len(body)}"]
    return ("\r\n".join(head) + "\r\n\r\n").encode() + body


async def _chunked(writer, n: int):
    writer.write(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-Framing: chunked\r\n\r\n")
    body, offset, size = pattern(n), 0, 1
    while offset < n:
        chunk = body[offset:offset + size]
        extension = b";ext=1" if size % 3 == 0 else b""
        writer.write(b"%x%s\r\n%s\r\n" % (len(chunk), extension, chunk))
        await writer.drain()
        offset, size = offset + len(chunk), size * 3 + 1
    writer.write(b"0;end\r\nX-Trailer: done\r\n\r\n")


async def _trickle(writer):
    writer.write(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")
    for _ in range(200):  # 10 s, far beyond any test's deadline
        writer.write(b"1\r\n.\r\n")
        await writer.drain()
        await asyncio.sleep(0.05)


async def _route(reader, writer, request: bytes):
    target = request.split(b" ", 2)[1].decode()
    path, _, query = target.partition("?")
    args = {key: int(value) for key, value in urllib.parse.parse_qsl(query)}
    n = args.get("n", 0)
    if path == "/echo":
        writer.write(_answer("200 OK", request, "Content-Type: application/octet-stream"))
    elif path == "/length":
        writer.write(_answer("200 OK", pattern(n), "X-Framing: length"))
    elif path == "/chunked":
        await _chunked(writer, n)
    elif path == "/close":
        writer.write(b"HTTP/1.1 200 OK\r\nX-Framing: close\r\n\r\n" + pattern(n))
    elif path == "/continue":
        writer.write(b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n")
        writer.write(_answer("200 OK", b"after interim answers"))
    elif path == "/nocontent":
        writer.write(b"HTTP/1.1 204 No Content\r\nX-Empty: yes\r\n\r\n")
    elif path == "/redirect":
        writer.write(_answer("302 Found", b"moved", "Location: /echo"))
    elif path == "/slow":
        await asyncio.sleep(args.get("ms", 300) / 1000)
        writer.write(_answer("200 OK", b"slow"))
    elif path == "/trickle":
        await _trickle(writer)
    elif path == "/silent":
        await reader.read()  # until the client gives up
    elif path == "/malformed":
        writer.write(b"HTTP/1.1 two hundred OK\r\n\r\n")
    else:
        writer.write(_answer("404 Not Found", b"no such path"))


async def _serve(reader, writer):
    try:
        await _route(reader, writer, await _read_request(reader))
        await writer.drain()
    except (ConnectionError, OSError, asyncio.IncompleteReadError):
        pass  # the client went away, as clients under test do
    finally:
        writer.close()


async def start(ctx):
    ca = TestCA.create(ctx.dir)
    plain = await asyncio.start_server(_serve, "127.0.0.1", 0)
    secure = await asyncio.start_server(_serve, "127.0.0.1", 0, ssl=ca.server_context("good"))
    _keep.extend([plain, secure])
    return {
        "TORVAK_PEER_HTTP": f"http://127.0.0.1:{plain.sockets[0].getsockname()[1]}",
        "TORVAK_PEER_HTTPS": f"https://localhost:{secure.sockets[0].getsockname()[1]}",
    }
