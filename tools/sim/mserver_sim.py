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

By hand:
    tools/sim/mserver_sim.py --port 5336 --user Admin --password heslo [--cert C --key K]
"""
import argparse
import asyncio
import base64
import itertools
import json

from aiohttp import web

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
         "pack-refused", "status-401", "status-403", "status-500", "empty-200", "slow", "cut"]


class MServerSim:
    def __init__(self, user="Admin", password="heslo", name="SIM-POHODA"):
        self.user = user
        self.password = password
        self.name = name
        self.mode = "ok"
        self.slow_seconds = 5.0
        self.requests = []
        self._numbers = itertools.count(250100001)
        self._records = itertools.count(1001)
        self._runner = None
        self.port = None
        self.scheme = "http"

    async def start(self, host="127.0.0.1", port=0, ssl_context=None):
        app = web.Application(client_max_size=1 << 30)
        app.router.add_post("/xml", self._import)
        app.router.add_get("/status", self._status)
        app.router.add_route("*", "/{tail:.*}", self._unknown)
        self._runner = web.AppRunner(app, access_log=None)
        await self._runner.setup()
        site = web.TCPSite(self._runner, host, port, ssl_context=ssl_context)
        await site.start()
        self.port = self._runner.addresses[0][1]
        self.scheme = "https" if ssl_context else "http"
        return self

    async def stop(self):
        if self._runner:
            await self._runner.cleanup()
            self._runner = None

    def _record(self, request, body):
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

    def _mode_of(self, body):
        text = body.decode("cp1250", errors="replace")
        for mode in MODES:
            if f"<!-- sim:{mode} -->" in text:
                return mode
        return self.mode

    def _authorised(self, request):
        expected = "Basic " + base64.b64encode(
            f"{self.user}:{self.password}".encode("utf-8")).decode("ascii")
        return (request.headers.get("STW-Authorization") == expected
                and request.headers.get("STW-Application") == "TORVAK OCR")

    async def _import(self, request):
        body = await request.read()
        self._record(request, body)
        if not self._authorised(request):
            return web.Response(status=401, text="Unauthorized")
        mode = self._mode_of(body)
        if mode.startswith("status-"):
            return web.Response(status=int(mode[7:]), text="refused by the simulator")
        if mode == "empty-200":
            return web.Response(status=200, body=b"")
        if mode == "slow":
            await asyncio.sleep(self.slow_seconds)
        if mode == "cut":
            return await self._cut(request)
        return web.Response(body=self.pack(mode).encode("cp1250"), content_type="text/xml")

    async def _cut(self, request):
        response = web.StreamResponse(headers={"Content-Length": "100000"})
        await response.prepare(request)
        await response.write(b"<?xml version=\"1.0\"?><rsp:responsePack")
        request.transport.abort()
        return response

    def pack(self, mode):
        """A response pack for an import in the given mode, as text."""
        state = {"ok": "ok", "warning-0": "warning", "warning-1": "warning",
                 "item-error": "error", "item-error-note-first": "error", "pack-error": "error",
                 "pack-refused": "error", "slow": "ok"}[mode]
        note = "Uživatel není oprávněn importovat XML soubory." if mode == "pack-refused" else ""
        extra = {"warning-0": ' imported="0"', "warning-1": ' imported="1"'}.get(mode, "")
        text = PACK_HEAD.format(id="sim", state=state, note=note, extra=extra)
        if mode in ("ok", "slow", "warning-1"):
            text += ITEM_OK.format(id="AD001", record=next(self._records), number=next(self._numbers))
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
    parser.add_argument("--cert")
    parser.add_argument("--key")
    try:
        asyncio.run(main(parser.parse_args()))
    except KeyboardInterrupt:
        pass
