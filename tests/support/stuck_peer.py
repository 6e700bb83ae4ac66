"""A peer that has stopped reading: connected through the real host and greeted, it then takes
nothing more off its socket, so the broker's sends to it wait once the socket buffers are full."""

from __future__ import annotations

import asyncio
import socket
from typing import Optional, Tuple
from urllib.parse import urlparse

import websockets
from websockets.exceptions import ConnectionClosed

from .waiting import WAIT

# Bytes of the peer's receive buffer: small, so that a few MiB sent to it fill
# the buffers (the broker's side still buffers what its system gives it).
RECEIVE_BUFFER = 4096


async def connect_with_buffers(url: str, receive_buffer: int, send_buffer: Optional[int] = None,
                               timeout: float = WAIT):
    """A `websockets` connection to `url` over a socket with the given buffer sizes, set before it connects.

    No compression, as the broker's own sends go; no queue limit of the library's own, so that a peer that
    reads again later drains the socket."""
    address = urlparse(url)
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    if send_buffer is not None:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, send_buffer)
    sock.setblocking(False)
    await asyncio.wait_for(asyncio.get_running_loop().sock_connect(sock, (address.hostname, address.port)), timeout)
    return await asyncio.wait_for(
        websockets.connect(url, sock=sock, max_size=None, max_queue=None, compression=None, ping_interval=None),
        timeout,
    )


class StuckPeer:
    """Connects as ``<client type>/<client id>``, waits for the greeting, then stops reading."""

    def __init__(self, base_url: str, client_type: str, client_id: str) -> None:
        self.url = "%s/ws/%s/%s" % (base_url.rstrip("/"), client_type, client_id)
        self._connection = None

    async def connect(self, timeout: float = WAIT) -> "StuckPeer":
        self._connection = await connect_with_buffers(self.url, RECEIVE_BUFFER, timeout=timeout)
        await asyncio.wait_for(self._connection.recv(), timeout)  # the greeting: registered now
        self._connection.transport.pause_reading()
        return self

    async def read_until_closed(self, timeout: float = WAIT) -> Tuple[Optional[int], str]:
        """Reads again, dropping what arrives, until the connection ends; gives the close code and reason received."""
        self._connection.transport.resume_reading()

        async def drain() -> None:
            try:
                async for _ in self._connection:
                    pass
            except ConnectionClosed:
                pass

        await asyncio.wait_for(drain(), timeout)
        received = self._connection.protocol.close_rcvd
        return (received.code, received.reason) if received is not None else (None, "")

    async def close(self) -> None:
        if self._connection is not None:
            self._connection.transport.abort()
