"""The real host (FastAPI under uvicorn) with the broker, served from a background thread.

The broker module is one per process, so one server serves a whole test session;
tests keep apart by using their own workbook ids.
"""

from __future__ import annotations

import asyncio
import socket
import threading
from typing import Any, Awaitable

import uvicorn

STARTUP_TIMEOUT = 30.0


class BrokerServer:
    def __init__(self) -> None:
        self._socket = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._socket.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._socket.bind(("127.0.0.1", 0))
        self.port = self._socket.getsockname()[1]
        self.base_url = "ws://127.0.0.1:%d" % self.port
        self.http_url = "http://127.0.0.1:%d" % self.port
        self.loop: asyncio.AbstractEventLoop = None  # type: ignore[assignment]
        self._server: uvicorn.Server = None  # type: ignore[assignment]
        self._thread = threading.Thread(target=self._serve, name="broker-server", daemon=True)

    @property
    def quastor(self):
        from vexolt_master.business_layer import quastor

        return quastor

    @property
    def manager(self):
        return self.quastor.manager

    def start(self) -> "BrokerServer":
        from vexolt_master.server import create_app

        app = create_app(port=self.port)
        config = uvicorn.Config(app, log_level="warning", lifespan="on", ws_max_size=2**31 - 1)
        self._server = uvicorn.Server(config)
        self._thread.start()
        deadline = threading.Event()
        for _ in range(int(STARTUP_TIMEOUT / 0.05)):
            if self._server.started:
                return self
            deadline.wait(0.05)
        raise RuntimeError("the broker server did not start within %.0f s" % STARTUP_TIMEOUT)

    def _serve(self) -> None:
        self.loop = self._new_loop()
        asyncio.set_event_loop(self.loop)
        self.loop.run_until_complete(self._server.serve(sockets=[self._socket]))

    def _new_loop(self) -> asyncio.AbstractEventLoop:
        """The event loop the product's host runs on: uvicorn's own choice (uvloop when installed)."""
        config = self._server.config
        if hasattr(config, "get_loop_factory"):  # uvicorn >= 0.36
            factory = config.get_loop_factory()
            return factory() if factory is not None else asyncio.new_event_loop()
        config.setup_event_loop()  # older uvicorn sets the loop policy instead
        return asyncio.new_event_loop()

    def stop(self) -> None:
        if self._server is not None:
            self._server.should_exit = True
            self._thread.join(timeout=30)

    def run(self, coroutine: Awaitable[Any], timeout: float = 30.0) -> Any:
        """Runs a coroutine on the server's event loop and returns its result."""
        return asyncio.run_coroutine_threadsafe(coroutine, self.loop).result(timeout)

    def call(self, function, *args, timeout: float = 30.0) -> Any:
        """Calls a plain function on the server's event loop thread."""

        async def invoke():
            return function(*args)

        return self.run(invoke(), timeout)
