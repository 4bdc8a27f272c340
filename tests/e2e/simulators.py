"""The service and mServer simulators of tools/sim, run on an event loop of their own in a
background thread, so that the synchronous tests can drive them while an agent talks to them."""

import asyncio
import sys
import threading
import time

from agents import ROOT

sys.path.insert(0, str(ROOT / "tools" / "sim"))

from documents import invoice_document  # noqa: E402,F401  (for the tests and the demo)
from mserver_sim import MServerSim  # noqa: E402
from service_sim import ServiceSim  # noqa: E402

# An agent opens the connections of all its units at once; the default backlog would make some
# wait for the kernel's SYN retries.
SERVICE_BACKLOG = 4096
CALL_TIMEOUT = 120  # for one call into the loop; the calls carry their own, shorter limits


class Simulators:
    """Both simulators on loopback. `call` runs a coroutine on their loop and returns its
    result; the properties read their state (plain reads of lists the loop only appends to)."""

    def __init__(self, units, service_ssl=None):
        """service_ssl: a server ssl.SSLContext, for a service reached over wss."""
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._loop.run_forever, daemon=True)
        self._thread.start()
        self.service = ServiceSim(units)
        self.mserver = MServerSim()
        self._service_ssl = service_ssl
        self.call(self.service.start(backlog=SERVICE_BACKLOG, ssl=service_ssl))
        self.call(self.mserver.start())

    def submit(self, coroutine):
        """Starts a coroutine on the loop; its concurrent.futures.Future."""
        return asyncio.run_coroutine_threadsafe(coroutine, self._loop)

    def call(self, coroutine, timeout=CALL_TIMEOUT):
        return self.submit(coroutine).result(timeout)

    def run(self, function):
        """A plain function on the loop's thread, for changes the loop must not race."""
        async def wrapped():
            return function()
        return self.call(wrapped())

    @staticmethod
    async def _cancel_the_rest():
        rest = [task for task in asyncio.all_tasks() if task is not asyncio.current_task()]
        for task in rest:
            task.cancel()
        await asyncio.gather(*rest, return_exceptions=True)

    @property
    def service_url(self):
        return self.service.url

    @property
    def mserver_config(self):
        return {"host": "127.0.0.1", "port": self.mserver.port, "username": self.mserver.user,
                "password": self.mserver.password, "useHttps": False}

    def restart_service(self, down_for=0.5):
        """Stops the service (every connection cut) and starts it again on the same port."""
        port = self.service.port
        self.call(self.service.stop())
        time.sleep(down_for)
        self.call(self.service.start(port=port, backlog=SERVICE_BACKLOG, ssl=self._service_ssl))

    def wait_live(self, key, timeout=60):
        return self.call(self.service.wait_live(key, timeout))

    def connections_of(self, key):
        return self.run(lambda: [c for c in self.service.connections if c.key == key])

    def authenticated_keys(self):
        return self.run(lambda: {c.key for c in self.service.connections if c.authenticated})

    def send(self, key, xml, mserver=None, timeout=90):
        message = {"type": "send", "xml": xml, "mserver": mserver or self.mserver_config}
        return self.call(self.service.request(key, message, timeout), timeout + 10)

    def test(self, key, mserver=None, timeout=60):
        message = {"type": "test", "mserver": mserver or self.mserver_config}
        return self.call(self.service.request(key, message, timeout), timeout + 10)

    def close(self):
        self.call(self.service.stop())
        self.call(self.mserver.stop())
        self.call(self._cancel_the_rest())  # e.g. a slow answer still waiting
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(10)
        self._loop.close()
