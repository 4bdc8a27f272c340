#!/usr/bin/python3
"""A stand-in for a POHODA mServer: the HTTP XML interface the agent imports documents into.

POST /xml checks what a real mServer needs (STW-Application, STW-Authorization with the
configured user and password, a Windows-1250 body) and answers with a response pack in
Windows-1250 modelled on real answers. GET /status answers with the <mServer> status document.
Each request is recorded (method, path, headers, raw body) for tests to inspect.

The answer to an import is chosen by a marker comment in the document, <!-- sim:MODE -->, or
else by the default mode:
    ok            pack and item ok, with rdc:id and rdc:number (the default)
    warning-0     pack state warning, imported="0"      warning-1  the same with imported="1"
    item-error    item in error, state before note      item-error-note-first  note before state
    pack-error    pack in error with an rdc:note        pack-refused  the pack's own note only
    status-401 / status-403 / status-500 / empty-200    slow (answers after `slow_seconds`)
    cut           sends headers and half a body, then drops the connection
    drop          imports, then drops the connection without a word of answer

Like a real mServer it carries out one request at a time: the others wait, in the order they
came, until it is free (their time runs meanwhile). `parallel = True` (--parallel) answers them
side by side instead; `import_seconds` is the time each import takes (0 by default).

Imports are counted per document (the supplier's invoice number, tools/sim/documents.py): an
import counts when POHODA would have written the document, so also when the answer is then slow
or cut short. For a soak it also misbehaves at random: `faults` gives each import a chance of
being slow, cut short or answered with 500 (drawn from the seed, the document and its attempt,
so the same seed gives the same faults), and `outage` stops listening for a while, so that
connections are refused.

By hand:
    tools/sim/mserver_sim.py --port 5336 --user Admin --password heslo [--cert C --key K]
"""
import argparse
import asyncio
import base64
import collections
import itertools
import json
import random
import time

from aiohttp import web

from documents import document_number

STATUS_DOCUMENT = """<?xml version="1.0" encoding="Windows-1250"?>
<mServer>
    <message>Response from POHODA mServer</message>
    <name>{name}</name>
    <server>http://SIM-POHODA:10010</server>
    <status>idle</status>
    <processing>0</processing>
</mServer>"""

PACK_HEAD = ('<?xml version="1.0" encoding="Windows-1250"?>\r\n'
             '<rsp:responsePack version="2.0" id="{id}" state="{state}" note="{note}" '
             'programVersion="13503.4 SQL (28.11.2023)" ico="12345678" '
             'xmlns:rsp="http://www.stormware.cz/schema/version_2/response.xsd" '
             'xmlns:rdc="http://www.stormware.cz/schema/version_2/documentresponse.xsd" '
             'xmlns:inv="http://www.stormware.cz/schema/version_2/invoice.xsd"{extra}>\r\n')

ITEM_OK = """  <rsp:responsePackItem version="2.0" id="{id}" state="ok">
    <inv:invoiceResponse version="2.0" state="ok">
      <rdc:producedDetails>
        <rdc:id>{record}</rdc:id>
        <rdc:number>{number}</rdc:number>
      </rdc:producedDetails>
    </inv:invoiceResponse>
  </rsp:responsePackItem>
"""

ITEM_ERROR_STATE_FIRST = ('  <rsp:responsePackItem version="2.0" id="{id}" state="error" '
                          'note="Položka {id}: chybí &lt;inv:partnerIdentity&gt;&#xA;oprav &amp; pošli znovu"/>\r\n')
ITEM_ERROR_NOTE_FIRST = ('  <rsp:responsePackItem version="2.0" id="{id}" '
                         'note="Položka {id}: chybí &lt;inv:partnerIdentity&gt;&#xA;oprav &amp; pošli znovu" state="error"/>\r\n')

MODES = ["ok", "warning-0", "warning-1", "item-error", "item-error-note-first", "pack-error",
         "pack-refused", "status-401", "status-403", "status-500", "empty-200", "slow", "cut", "drop"]
# The modes in which POHODA has written the document, whatever the agent hears afterwards.
IMPORTING_MODES = {"ok", "warning-1", "slow", "cut", "drop"}
# The modes `faults` may choose, in the order their chances are drawn.
FAULT_MODES = ("slow", "cut", "status-500")


class MServerSim:
    def __init__(self, user="Admin", password="heslo", name="SIM-POHODA"):
        self.user = user
        self.password = password
        self.name = name
        self.mode = "ok"
        self.slow_seconds = 5.0
        self.parallel = False
        self.import_seconds = 0.0
        self._busy = {}  # port -> asyncio.Lock, made on the simulator's loop
        self.longest_queue = 0  # the most imports that were at one mServer at once
        self._queued = collections.Counter()  # port -> imports at it now
        self.requests = []
        self.record_bodies = True  # False keeps method, path, time and document (a soak)
        # True: every import is refused with an item note quoting the request's
        # STW-Authorization header, as a server that echoes its request in an error might.
        self.echo_authorization = False
        # Random misbehaviour: mode -> chance per import (FAULT_MODES); slow ones take a time
        # drawn from `slow_range` (seconds) instead of `slow_seconds`.
        self.faults = {}
        self.fault_seed = 0
        self.slow_range = None
        self.faults_injected = collections.Counter()
        self.outages = []  # (start, seconds) of each time the mServer stopped listening
        # Imports, for the duplicate check: document -> count; and each one in order.
        self.imports = collections.Counter()
        self.import_log = []  # {"time", "document", "mode", "number"}
        self._attempts = collections.Counter()  # document -> POSTs so far
        self._numbers = itertools.count(250100001)
        self._records = itertools.count(1001)
        self._runner = None
        self._listeners = []
        self._host = None
        self._ssl = None
        self.ports = []
        self.port = None
        self.scheme = "http"

    async def start(self, host="127.0.0.1", port=0, ssl_context=None, count=1):
        """Listens on `port` (any free one with 0) and, with `count`, on further free ports:
        each port is an mServer of its own, one request at a time, all sharing this one's
        records and counts."""
        app = web.Application(client_max_size=1 << 30)
        app.router.add_post("/xml", self._one_at_a_time(self._import, counted=True))
        app.router.add_get("/status", self._one_at_a_time(self._status))
        app.router.add_route("*", "/{tail:.*}", self._unknown)
        self._runner = web.AppRunner(app, access_log=None)
        await self._runner.setup()
        self._host, self._ssl = host, ssl_context
        self.ports = []
        for wanted in [port] + [0] * (count - 1):
            listener = await self._listen(wanted)
            self.ports.append(listener.sockets[0].getsockname()[1])
            self._listeners.append(listener)
        self.port = self.ports[0]
        self._busy = {port: asyncio.Lock() for port in self.ports}
        self._queued = collections.Counter()
        self.scheme = "https" if ssl_context else "http"
        return self

    async def _listen(self, port):
        """A listener on `port`, which may be held for a moment by a connection that used it as
        its own end while nobody listened."""
        for _ in range(100):
            try:
                return await asyncio.get_running_loop().create_server(
                    self._runner.server, self._host, port, ssl=self._ssl, backlog=1024,
                    reuse_address=True)
            except OSError:
                if not port:
                    raise
                await asyncio.sleep(0.1)
        raise OSError(f"port {port} stays taken")

    def _close_listeners(self):
        for listener in self._listeners:
            listener.close()
        self._listeners = []

    async def stop(self):
        if self._runner:
            self._close_listeners()
            # Answers under way are cancelled, as stopping a site does.
            await self._runner.shutdown()
            await self._runner.server.shutdown(1.0)
            await self._runner.cleanup()
            self._runner = None

    async def outage(self, seconds):
        """Stops listening for `seconds`: new connections are refused, those already made are
        answered."""
        if not self._listeners:
            return
        self.outages.append((time.monotonic(), seconds))
        self._close_listeners()
        try:
            await asyncio.sleep(seconds)
        finally:
            if self._runner:
                self._listeners = [await self._listen(port) for port in self.ports]

    def _one_at_a_time(self, handler, counted=False):
        async def serialised(request):
            port = request.transport.get_extra_info("sockname")[1]
            self._queued[port] += counted
            self.longest_queue = max(self.longest_queue, self._queued[port])
            try:
                if self.parallel:
                    return await handler(request)
                async with self._busy[port]:
                    return await handler(request)
            finally:
                self._queued[port] -= counted
        return serialised

    def _record(self, request, body, document=None):
        if not self.record_bodies:
            self.requests.append({"method": request.method, "path": request.path_qs,
                                  "time": time.monotonic(), "document": document})
            return
        self.requests.append({
            "method": request.method,
            "path": request.path_qs,
            "headers": list(request.raw_headers),
            "body": body,
        })

    async def _status(self, request):
        self._record(request, await request.read())
        document = STATUS_DOCUMENT.format(name=self.name).encode("cp1250")
        return web.Response(body=document, content_type="text/xml")

    async def _unknown(self, request):
        self._record(request, await request.read())
        return web.Response(status=404, text="not found")

    def _mode_of(self, text, document):
        for mode in MODES:
            if f"<!-- sim:{mode} -->" in text:
                return mode
        fault = self._fault_for(document)
        if fault:
            self.faults_injected[fault] += 1
            return fault
        return self.mode

    def _fault_for(self, document):
        """A fault of `faults` or None, drawn for this attempt of this document."""
        if not self.faults:
            return None
        attempt = self._attempts[document]
        draw = random.Random(f"{self.fault_seed}:{document}:{attempt}").random()
        for mode in FAULT_MODES:
            draw -= self.faults.get(mode, 0.0)
            if draw < 0:
                return mode
        return None

    def _slow_seconds(self, document):
        if not self.slow_range:
            return self.slow_seconds
        attempt = self._attempts[document]
        return random.Random(f"{self.fault_seed}:{document}:{attempt}:slow").uniform(*self.slow_range)

    def _count_import(self, document, mode):
        """Written into POHODA: counted for the document; the number the answer will carry."""
        number = next(self._numbers)
        if document is not None:
            self.imports[document] += 1
        self.import_log.append({"time": time.monotonic(), "document": document, "mode": mode,
                                "number": str(number)})
        return number

    def _authorised(self, request):
        expected = "Basic " + base64.b64encode(
            f"{self.user}:{self.password}".encode("utf-8")).decode("ascii")
        return (request.headers.get("STW-Authorization") == expected
                and request.headers.get("STW-Application") == "TORVAK OCR")

    async def _import(self, request):
        body = await request.read()
        text = body.decode("cp1250", errors="replace")
        document = document_number(text)
        self._record(request, body, document)
        if not self._authorised(request):
            return web.Response(status=401, text="Unauthorized")
        if self.echo_authorization:
            note = "Odmítnuto: STW-Authorization: " + request.headers["STW-Authorization"]
            text = (PACK_HEAD.format(id="sim", state="error", note="", extra="") +
                    '  <rsp:responsePackItem version="2.0" id="AD001" state="error" '
                    f'note="{note}"/>\r\n</rsp:responsePack>')
            return web.Response(body=text.encode("cp1250"), content_type="text/xml")
        mode = self._mode_of(text, document)
        slow_seconds = self._slow_seconds(document) if mode == "slow" else 0
        self._attempts[document] += 1
        number = self._count_import(document, mode) if mode in IMPORTING_MODES else None
        if mode.startswith("status-"):
            return web.Response(status=int(mode[7:]), text="refused by the simulator")
        if mode == "empty-200":
            return web.Response(status=200, body=b"")
        if self.import_seconds and number is not None:
            await asyncio.sleep(self.import_seconds)
        if mode == "slow":
            await asyncio.sleep(slow_seconds)
        if mode == "cut":
            return await self._cut(request)
        if mode == "drop":
            request.transport.abort()
            return web.Response(status=200)
        return web.Response(body=self.pack(mode, number).encode("cp1250"),
                            content_type="text/xml")

    async def _cut(self, request):
        response = web.StreamResponse(headers={"Content-Length": "100000"})
        await response.prepare(request)
        await response.write(b"<?xml version=\"1.0\"?><rsp:responsePack")
        request.transport.abort()
        return response

    def pack(self, mode, number=None):
        """A response pack for an import in the given mode, as text; `number` is the document
        number the import got (a new one when None)."""
        state = {"ok": "ok", "warning-0": "warning", "warning-1": "warning",
                 "item-error": "error", "item-error-note-first": "error", "pack-error": "error",
                 "pack-refused": "error", "slow": "ok"}[mode]
        note = "Uživatel není oprávněn importovat XML soubory." if mode == "pack-refused" else ""
        extra = {"warning-0": ' imported="0"', "warning-1": ' imported="1"'}.get(mode, "")
        text = PACK_HEAD.format(id="sim", state=state, note=note, extra=extra)
        if mode in ("ok", "slow", "warning-1"):
            number = next(self._numbers) if number is None else number
            text += ITEM_OK.format(id="AD001", record=next(self._records), number=number)
        elif mode == "item-error":
            text += ITEM_ERROR_STATE_FIRST.format(id="AD001")
        elif mode == "item-error-note-first":
            text += ITEM_ERROR_NOTE_FIRST.format(id="AD001")
        elif mode == "pack-error":
            text += "  <rdc:note>Doklad s tímto číslem již existuje.</rdc:note>\r\n"
        return text + "</rsp:responsePack>"


async def main(args):
    ssl_context = None
    if args.cert:
        import ssl
        ssl_context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ssl_context.load_cert_chain(args.cert, args.key)
    sim = await MServerSim(args.user, args.password, args.name).start(args.host, args.port,
                                                                     ssl_context)
    sim.mode = args.mode
    sim.parallel = args.parallel
    sim.import_seconds = args.import_seconds
    print(json.dumps({"url": f"{sim.scheme}://{args.host}:{sim.port}"}), flush=True)
    await asyncio.Event().wait()


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--user", default="Admin")
    parser.add_argument("--password", default="heslo")
    parser.add_argument("--name", default="SIM-POHODA")
    parser.add_argument("--mode", default="ok", choices=MODES)
    parser.add_argument("--parallel", action="store_true",
                        help="answer requests side by side, not one at a time")
    parser.add_argument("--import-seconds", type=float, default=0.0,
                        help="the time each import takes")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    try:
        asyncio.run(main(parser.parse_args()))
    except KeyboardInterrupt:
        pass
