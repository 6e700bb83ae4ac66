"""A scriptable WebSocket server on a thread of its own, for tests whose own
thread is the Qt GUI thread.

The test thread must keep Qt's event loop running while it waits (the
client posts its handlers and callbacks to it), so the server cannot share
that thread's asyncio loop: it runs `ScriptServer` on a private loop in a
daemon thread. Waits for what the client did are made with `wait_until`,
which pumps Qt; `run` executes a coroutine on the server loop and returns its
result (use it only for server-side work that needs no GUI-thread progress).
Started with ``answering=False`` it is a peer that never answers (see
`ScriptServer`).
"""
from __future__ import annotations

import asyncio
import socket
import threading
from typing import Any, Awaitable, List, Optional

from support.ide.qt_wait import wait_until
from support.script_server import ScriptServer, ServerConnection
from support.waiting import WAIT


class ServerThread:
    def __init__(self) -> None:
        self.loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self.loop.run_forever, name="test-ws-server", daemon=True)
        self._thread.start()
        self.script: Optional[ScriptServer] = None
        self.port = 0

    def run(self, coroutine: Awaitable[Any], timeout: float = WAIT) -> Any:
        return asyncio.run_coroutine_threadsafe(coroutine, self.loop).result(timeout)

    # ----- serving ---------------------------------------------------------------
    def start(self, port: int = 0, answering: bool = True) -> "ServerThread":
        """Listen on `port` (0: a free one; the same port again after `stop`)."""
        self.script = self.run(ScriptServer(port, answering).start())
        self.port = self.script.port
        return self

    def stop(self) -> None:
        """Stop listening and close every connection."""
        if self.script is not None:
            self.run(self.script.stop())

    def close_loop(self) -> None:
        self.stop()
        self.loop.call_soon_threadsafe(self.loop.stop)
        self._thread.join(WAIT)

    @property
    def connections(self) -> List[ServerConnection]:
        return self.script.connections if self.script is not None else []

    def wait_connection(self, number: int = 1, timeout: float = WAIT) -> ServerConnection:
        """The `number`-th connection of this server (1 = first), waiting for it."""
        wait_until(lambda: len(self.connections) >= number, "connection %d" % number, timeout)
        return self.connections[number - 1]

    # ----- one connection ----------------------------------------------------------
    def send(self, connection: ServerConnection, message: dict) -> None:
        self.run(connection.send(message))

    def send_raw(self, connection: ServerConnection, frame: Any) -> None:
        self.run(connection.socket.send(frame))

    def close(self, connection: ServerConnection, code: int = 1000, reason: str = "") -> None:
        self.run(connection.socket.close(code, reason))

    def abort(self, connection: ServerConnection) -> None:
        """Drop the TCP connection without a close frame."""
        self.loop.call_soon_threadsafe(connection.socket.transport.abort)

    def wait_message(self, connection: ServerConnection, predicate, timeout: float = WAIT) -> dict:
        """The first message received on `connection` that satisfies `predicate`, waiting for it."""
        found: List[dict] = []

        def arrived() -> bool:
            found[:] = [m for m in list(connection.received) if predicate(m)][:1]
            return bool(found)

        wait_until(arrived, "a matching message from the client", timeout)
        return found[0]

    def wait_closed(self, connection: ServerConnection, timeout: float = WAIT) -> None:
        wait_until(lambda: connection.recorder.closed, "the connection to close", timeout)


def refused_port() -> socket.socket:
    """A bound socket that does not listen: connecting to its port is refused.

    Keep the socket open while the port must stay refused; close it to free the port.
    """
    holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    holder.bind(("127.0.0.1", 0))
    return holder
