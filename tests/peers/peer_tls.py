"""TCP and TLS peers for the stream tests. Addresses are "127.0.0.1:PORT" ("[::1]:PORT").

TORVAK_PEER_TCP_ECHO          plain TCP echo
TORVAK_PEER_TCP_ECHO6         the same echo on [::1], when the host has IPv6 loopback
TORVAK_PEER_TCP_SILENT        accepts, then never reads nor answers
TORVAK_PEER_TCP_BYE           sends "bye" and closes the connection
TORVAK_PEER_TCP_REFUSED       a port that refuses connections (bound, not listening)
TORVAK_PEER_TLS_GOOD          TLS echo with a certificate for localhost, 127.0.0.1 and ::1
TORVAK_PEER_TLS_GOOD_TLS12    the same, at most TLS 1.2
TORVAK_PEER_TLS_WRONG_HOST    TLS echo whose certificate names another host
TORVAK_PEER_TLS_EXPIRED       TLS echo whose certificate has expired
TORVAK_PEER_TLS_UNTRUSTED     TLS echo with a self-signed certificate
TORVAK_PEER_TLS_CLOSE_NOTIFY  after the handshake sends "bye", then close_notify
TORVAK_PEER_TLS_CUT           after the handshake sends half a record, then ends the TCP stream
TORVAK_PEER_TLS_CA            the test CA's certificate (PEM file, native path)
TORVAK_PEER_TLS_CA_WIN        the same file as a Wine program sees it
TORVAK_PEER_TLS_CA_PEM        the same certificate as text
"""
import asyncio
import socket
import ssl

from test_ca import TestCA

# Servers and sockets must live as long as the loop.
_keep = []

CUT_PAYLOAD = b"x" * 1000


def _address(server_or_socket) -> str:
    sock = server_or_socket.sockets[0] if hasattr(server_or_socket, "sockets") else server_or_socket
    host, port = sock.getsockname()[:2]
    return f"[{host}]:{port}" if ":" in host else f"{host}:{port}"


async def _echo(reader, writer):
    try:
        while data := await reader.read(65536):
            writer.write(data)
            await writer.drain()
    except (ConnectionError, ssl.SSLError):
        pass
    finally:
        writer.close()


async def _bye(reader, writer):
    writer.write(b"bye")
    writer.close()


def _hold_silently(listener):
    """Accepts and keeps every connection without reading, so the client's writes fill the
    buffers (kept small, so that little memory is held)."""
    try:
        connection, _ = listener.accept()
        _keep.append(connection)
    except BlockingIOError:
        pass


def _silent_listener() -> socket.socket:
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)  # inherited when accepted
    listener.bind(("127.0.0.1", 0))
    listener.listen()
    listener.setblocking(False)
    return listener


async def _handshake(reader, writer, context):
    """A server-side TLS session over plain streams, so the peer controls every byte sent."""
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = context.wrap_bio(incoming, outgoing, server_side=True)
    while True:
        try:
            tls.do_handshake()
            break
        except ssl.SSLWantReadError:
            writer.write(outgoing.read())
            data = await reader.read(65536)
            if not data:
                raise ConnectionError("client left during the handshake")
            incoming.write(data)
    writer.write(outgoing.read())
    return tls, outgoing


async def _close_notify(context, reader, writer):
    try:
        tls, outgoing = await _handshake(reader, writer, context)
        tls.write(b"bye")
        try:
            tls.unwrap()
        except ssl.SSLWantReadError:
            pass  # our close_notify is out; the client's answer is not awaited
        writer.write(outgoing.read())
        await asyncio.wait_for(reader.read(), 10)  # the client ends the TCP stream
    except (ConnectionError, ssl.SSLError, asyncio.TimeoutError):
        pass
    finally:
        writer.close()


async def _cut(context, reader, writer):
    try:
        tls, outgoing = await _handshake(reader, writer, context)
        await writer.drain()
        tls.write(CUT_PAYLOAD)
        record = outgoing.read()
        writer.write(record[: len(record) // 2])
        await writer.drain()
    except (ConnectionError, ssl.SSLError):
        pass
    finally:
        writer.close()


def _refusing_port() -> socket.socket:
    # Bound but never listening: connections are refused, and no one else can take the port.
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.bind(("127.0.0.1", 0))
    return sock


async def _echo6():
    try:
        return await asyncio.start_server(_echo, "::1", 0)
    except OSError:
        return None  # no IPv6 loopback here


async def start(ctx):
    ca = TestCA.create(ctx.dir)
    loop = asyncio.get_running_loop()
    env = {}

    async def serve(name, handler, **kwargs):
        server = await asyncio.start_server(handler, "127.0.0.1", 0, **kwargs)
        _keep.append(server)
        env[name] = _address(server)

    await serve("TORVAK_PEER_TCP_ECHO", _echo)
    if echo6 := await _echo6():
        _keep.append(echo6)
        env["TORVAK_PEER_TCP_ECHO6"] = _address(echo6)
    await serve("TORVAK_PEER_TCP_BYE", _bye)
    silent = _silent_listener()
    _keep.append(silent)
    loop.add_reader(silent, _hold_silently, silent)
    env["TORVAK_PEER_TCP_SILENT"] = _address(silent)
    refusing = _refusing_port()
    _keep.append(refusing)
    env["TORVAK_PEER_TCP_REFUSED"] = _address(refusing)

    for kind in ("good", "wrong_host", "expired", "untrusted"):
        await serve(f"TORVAK_PEER_TLS_{kind.upper()}", _echo, ssl=ca.server_context(kind))
    good = ca.server_context("good")
    good12 = ca.server_context("good")
    good12.maximum_version = ssl.TLSVersion.TLSv1_2
    await serve("TORVAK_PEER_TLS_GOOD_TLS12", _echo, ssl=good12)
    await serve("TORVAK_PEER_TLS_CLOSE_NOTIFY", lambda r, w: _close_notify(good, r, w))
    await serve("TORVAK_PEER_TLS_CUT", lambda r, w: _cut(good, r, w))

    env["TORVAK_PEER_TLS_CA"] = str(ca.ca_pem_path)
    env["TORVAK_PEER_TLS_CA_WIN"] = ctx.windows_path(ca.ca_pem_path)
    env["TORVAK_PEER_TLS_CA_PEM"] = ca.ca_pem
    return env
