"""The agent against a hostile service: one that authenticates it, then sends a message far
larger than any the agent takes, as one frame announcing a huge length or as fragments without
end. The agent must refuse it with a close 1009 (message too big) before buffering it, stay
within bounded memory, and connect and authenticate again.

The service is a raw socket server of its own here: `websockets` sends no such frames, and a
peer reading through it could lose the agent's close frame when the agent resets the flooded
connection."""

import base64
import contextlib
import hashlib
import json
import socket
import struct
import threading
from pathlib import Path

import pytest

from agents import eventually

KEY = "tv_hostile01"
LIMIT = 64 * 1024 * 1024  # the largest message the agent takes
CHUNK = 1024 * 1024
# The service gives up flooding past this: an agent still reading then buffers without a bound.
FLOOD_CAP = 8 * LIMIT
CONNECT_TIMEOUT = 60  # Wine's first start, on a loaded machine
REFUSAL_TIMEOUT = 120  # the flood up to the limit on a loaded machine, under Wine

ACCEPT_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def server_frame(first, payload=b"", length=None):
    """A server frame's bytes (unmasked); `length` announces another length than the payload's."""
    length = len(payload) if length is None else length
    if length < 126:
        header = bytes([first, length])
    elif length <= 0xFFFF:
        header = bytes([first, 126]) + struct.pack(">H", length)
    else:
        header = bytes([first, 127]) + struct.pack(">Q", length)
    return header + payload


def client_frames(data):
    """The whole masked frames at the start of `data`: [(opcode, payload)], bytes used."""
    frames, at = [], 0
    while at + 2 <= len(data):
        length, end = data[at + 1] & 0x7F, at + 2
        if length >= 126:
            size = 2 if length == 126 else 8
            if end + size > len(data):
                break
            length = int.from_bytes(data[end:end + size], "big")
            end += size
        if end + 4 + length > len(data):
            break
        key = data[end:end + 4]
        payload = bytes(b ^ key[i % 4] for i, b in enumerate(data[end + 4:end + 4 + length]))
        frames.append((data[at] & 0x0F, payload))
        at = end + 4 + length
    return frames, at


class AgentLink:
    """One connection of the agent as the service sees it, on threads of its own with blocking
    sockets: the opening handshake, "auth" answered with "auth_ok", then `attack` (a function
    of the link, run on a writer thread), if any. The reader keeps every frame the agent sends
    until the connection ends, so that a reset after the agent's close frame loses nothing
    (asyncio would drop unread bytes once a write fails)."""

    def __init__(self, sock, attack):
        self.sock = sock
        self.attack = attack
        self.frames = []  # (opcode, payload) from the agent, in order
        self.auth = None
        self.flooded = 0  # bytes of the attack written
        self.closed = False
        self._writer = None
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        buffer = bytearray()
        try:
            while b"\r\n\r\n" not in buffer:
                buffer += self._receive()
            head, _, rest = bytes(buffer).partition(b"\r\n\r\n")
            self._upgrade(head)
            buffer = bytearray(rest)
            while True:
                frames, used = client_frames(buffer)
                del buffer[:used]
                for frame in frames:
                    self._received(*frame)
                buffer += self._receive()
        except (ConnectionError, OSError):
            pass
        finally:
            self.closed = True
            if self._writer:
                self._writer.join(30)
            self.sock.close()

    def _receive(self):
        data = self.sock.recv(65536)
        if not data:
            raise ConnectionError("the agent closed the connection")
        return data

    def _upgrade(self, head):
        key = next(line.split(b":", 1)[1].strip() for line in head.split(b"\r\n")
                   if line.lower().startswith(b"sec-websocket-key:"))
        accept = base64.b64encode(hashlib.sha1(key + ACCEPT_GUID).digest())
        self.sock.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                          b"Connection: Upgrade\r\nSec-WebSocket-Accept: " + accept + b"\r\n\r\n")

    def _received(self, opcode, payload):
        self.frames.append((opcode, payload))
        if opcode == 0x1 and self.auth is None:
            self.sock.sendall(server_frame(0x81, json.dumps(
                {"type": "auth_ok", "unitId": 66, "unitName": "Zlá služba"}).encode()))
            self.auth = json.loads(payload)
            if self.attack:
                self._writer = threading.Thread(target=self._run_attack, daemon=True)
                self._writer.start()

    def _run_attack(self):
        try:
            self.attack(self)
        except OSError:
            pass  # the agent closed the connection

    def close_codes(self):
        return [int.from_bytes(payload[:2], "big") for opcode, payload in self.frames
                if opcode == 0x8 and len(payload) >= 2]

    def flood(self, first_bytes, chunk):
        """Sends `first_bytes`, then `chunk` again and again, as fast as the agent reads,
        until the connection fails or FLOOD_CAP bytes are out."""
        self.sock.sendall(first_bytes)
        self.flooded = len(first_bytes)
        while not self.closed and self.flooded < FLOOD_CAP:
            self.sock.sendall(chunk)
            self.flooded += len(chunk)

    def end(self):
        with contextlib.suppress(OSError):
            self.sock.shutdown(socket.SHUT_RDWR)
        self._reader.join(30)


# What the huge frame's attack sends of its payload before it waits: far less than the limit, so
# that only a refusal at the frame's header answers it.
HEADER_CASE_PAYLOAD = 4 * CHUNK


def one_huge_frame(link):
    """A binary frame announcing 1 TiB, then a little of its payload, and no more: an agent that
    waits for the payload to pass the limit before it refuses never refuses."""
    header = server_frame(0x82, length=1 << 40)
    link.sock.sendall(header + b"\0" * HEADER_CASE_PAYLOAD)
    link.flooded = len(header) + HEADER_CASE_PAYLOAD


def endless_fragments(link):
    """A text message begun and never ended: continuation frames of 1 MiB without end, as fast as
    the agent reads; it can tell the message is too big only once the limit has come in."""
    piece = b" " * CHUNK
    link.flood(server_frame(0x01, piece), server_frame(0x00, piece))


# How much of each attack may have gone out before the refusal: for the huge frame, what it
# sends at all (the header and a few MiB, which never pass the limit); for the fragments, the
# limit and what the kernel's socket buffers hold on top of it.
SENT_BEFORE_REFUSAL = {one_huge_frame: 10 + HEADER_CASE_PAYLOAD,
                       endless_fragments: LIMIT + 32 * CHUNK}


class HostileService:
    """The service on loopback. Its first connection meets the attack; later ones are
    authenticated and left alone."""

    def __init__(self, attack):
        self.attack = attack
        self.links = []  # appended by the accepting thread, read by the test
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.url = f"ws://127.0.0.1:{self._listener.getsockname()[1]}/api/agent/ws"
        self._acceptor = threading.Thread(target=self._accept, daemon=True)
        self._acceptor.start()

    def _accept(self):
        with contextlib.suppress(OSError):  # the listener closed
            while True:
                sock, _ = self._listener.accept()
                self.links.append(AgentLink(sock, self.attack if not self.links else None))

    def authenticated(self):
        return [link for link in self.links if link.auth is not None]

    def close(self):
        self._listener.shutdown(socket.SHUT_RDWR)
        self._listener.close()
        self._acceptor.join(10)
        for link in self.links:
            link.end()


def peak_rss(pid):
    """The process's peak resident memory in bytes (VmHWM)."""
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) * 1024
    raise AssertionError(f"no VmHWM for process {pid}")


# How far the agent's peak memory may grow: a refused message leaves up to the limit buffered,
# in a string that grew by doubling, whose earlier blocks AddressSanitizer keeps in quarantine
# (measured: some 220 MiB for the fragments). An agent reading to FLOOD_CAP goes far past it.
RSS_ALLOWANCE = 4 * LIMIT


@pytest.mark.parametrize("attack", [one_huge_frame, endless_fragments])
def test_a_message_over_the_limit_is_refused_with_1009_and_the_agent_connects_again(agent, attack):
    service = HostileService(attack)
    try:
        agent.env = {**agent.env, "TORVAK_TIMINGS": "backoffFirst=200"}
        agent.write_settings({"serverUrl": service.url, "units": [{"apiKey": KEY, "enabled": True}]})
        running = agent.start()
        agent.wait_running(running)
        first = eventually(lambda: service.authenticated() and service.authenticated()[0],
                           "the first authentication", CONNECT_TIMEOUT)
        pid = agent.agent_pid(running)
        before = peak_rss(pid) if agent.name == "native" else None

        eventually(lambda: first.close_codes() or first.closed, "the agent's answer to the flood",
                   REFUSAL_TIMEOUT)
        assert first.close_codes() == [1009], (
            f"close codes {first.close_codes()} after {first.flooded} bytes of the attack")
        assert first.flooded <= SENT_BEFORE_REFUSAL[attack], f"{first.flooded} bytes sent"

        second = eventually(lambda: len(service.authenticated()) >= 2 and service.authenticated()[1],
                            "authentication on a new connection", CONNECT_TIMEOUT)
        assert second.auth["apiKey"] == KEY
        if before is not None:
            grown = peak_rss(pid) - before
            assert grown < RSS_ALLOWANCE, f"peak memory grew by {grown >> 20} MiB"
        assert running.is_running()
    finally:
        service.close()
