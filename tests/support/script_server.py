"""A tiny WebSocket server for tests that play the broker's side by hand.

It accepts connections on any path of 127.0.0.1 (port chosen by the system),
records each connection's messages with the same `MessageRecorder` as the fake
peers, and lets the test send on a connection and close it. A server made with
``answering=False`` is a peer that has gone silent: it completes each opening
handshake, then takes nothing more off the socket, so the client's pings and
its close frame are never answered.
"""

from __future__ import annotations

import asyncio
import json
from typing import List, Optional

import websockets
from websockets.exceptions import ConnectionClosed

from .recording import MessageRecorder, Predicate, decode_frame
from .waiting import WAIT


class ServerConnection:
    """The server's side of one accepted connection."""

    def __init__(self, socket, path: str) -> None:
        self.socket = socket
        self.path = path
        self.recorder = MessageRecorder()
        self.sent: List[dict] = []

    async def send(self, message: dict) -> None:
        self.sent.append(message)
        await self.socket.send(json.dumps(message))

    async def send_raw(self, text: str) -> None:
        await self.socket.send(text)

    async def close(self) -> None:
        await self.socket.close()

    async def wait_for(self, message_type: Optional[str], predicate: Optional[Predicate] = None, timeout: float = WAIT) -> dict:
        return await self.recorder.wait_for(message_type, predicate, timeout)

    async def wait_closed(self, timeout: float = WAIT) -> None:
        await asyncio.wait_for(self.socket.wait_closed(), timeout)

    @property
    def received(self) -> List[dict]:
        return self.recorder.messages


class ScriptServer:
    """Accepts WebSocket connections and hands them to the test in arrival order."""

    def __init__(self, port: int = 0, answering: bool = True) -> None:
        self.requested_port = port
        self.answering = answering
        self.connections: List[ServerConnection] = []
        self._server = None
        self._arrivals: Optional[asyncio.Queue] = None

    async def start(self) -> "ScriptServer":
        self._arrivals = asyncio.Queue()
        # A silent server sends no keep-alive pings of its own either.
        keep_alive = {} if self.answering else {"ping_interval": None}
        self._server = await websockets.serve(self._serve, "127.0.0.1", self.requested_port, max_size=None,
                                              **keep_alive)
        return self

    @property
    def port(self) -> int:
        return self._server.sockets[0].getsockname()[1]

    @property
    def base_url(self) -> str:
        return "ws://127.0.0.1:%d" % self.port

    async def stop(self) -> None:
        if self._server is not None:
            if not self.answering:
                # A silent connection would never see the closing handshake complete: drop it.
                for connection in self.connections:
                    connection.socket.transport.abort()
            self._server.close()
            await self._server.wait_closed()

    async def __aenter__(self) -> "ScriptServer":
        return await self.start()

    async def __aexit__(self, *exc_info) -> None:
        await self.stop()

    async def accept(self, timeout: float = WAIT) -> ServerConnection:
        """The next connection that arrives (or has arrived and was not yet taken)."""
        assert self._arrivals is not None, "server not started"
        try:
            return await asyncio.wait_for(self._arrivals.get(), timeout)
        except asyncio.TimeoutError:
            raise AssertionError("No connection arrived within %.1f s" % timeout) from None

    async def _serve(self, socket) -> None:
        if not self.answering:
            socket.transport.pause_reading()
        connection = ServerConnection(socket, _request_path(socket))
        self.connections.append(connection)
        assert self._arrivals is not None
        self._arrivals.put_nowait(connection)
        try:
            if self.answering:
                await _record_frames(connection)
            else:
                await socket.wait_closed()  # when `stop` drops the connection
        finally:
            connection.recorder.mark_closed()


async def _record_frames(connection: ServerConnection) -> None:
    try:
        async for frame in connection.socket:
            connection.recorder.record(decode_frame(frame))
    except ConnectionClosed:
        pass


def _request_path(socket) -> str:
    # Path with its query string; the attribute differs between websockets versions.
    request = getattr(socket, "request", None)
    if request is not None:
        return request.path
    return socket.path
