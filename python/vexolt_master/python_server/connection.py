"""The kernel's WebSocket connection to the broker.

Receiving happens in the event loop; sending may come from any thread (the
calls run on worker threads), so every outgoing message goes through one
queue that a single writer task empties in order.
"""

from __future__ import annotations

import asyncio
import json
import logging
import time
from typing import AsyncIterator, List, Optional

import websockets
from websockets.exceptions import ConnectionClosed, InvalidHandshake

from .chunking import ChunkAssembler, encode_message

logger = logging.getLogger("vexolt_master.python_server")

# Seconds during which a refused connect is tried again: the broker may still
# be binding its port when it starts the kernel.
CONNECT_RETRY_WINDOW = 10.0
# Seconds between two connect attempts.
CONNECT_RETRY_DELAY = 0.2
# Seconds one connect attempt (TCP and WebSocket handshake) may take.
CONNECT_ATTEMPT_TIMEOUT = 5.0
# Seconds the closing handshake may take when the kernel ends.
CLOSE_TIMEOUT = 2.0
# Largest incoming frame in bytes; module sources and package lists stay far below.
MAX_FRAME_SIZE = 64 * 1024 * 1024


class KernelConnection:
    """One connection to the broker's kernel endpoint."""

    def __init__(self, url: str) -> None:
        self.url = url
        self._socket = None
        self._loop: Optional[asyncio.AbstractEventLoop] = None
        self._outgoing: Optional[asyncio.Queue] = None
        self._writer: Optional[asyncio.Task] = None
        self._chunks = ChunkAssembler()
        self._closed = False

    async def open(self, retry_window: float = CONNECT_RETRY_WINDOW) -> None:
        """Connect, retrying refused attempts for `retry_window` seconds; raise the last error after that."""
        deadline = time.monotonic() + retry_window
        refused_before = False
        while True:
            try:
                self._socket = await websockets.connect(
                    self.url,
                    max_size=MAX_FRAME_SIZE,
                    # The broker is local and ends the kernel itself; a keep-alive
                    # would only end the kernel while the broker's loop is busy.
                    ping_interval=None,
                    open_timeout=CONNECT_ATTEMPT_TIMEOUT,
                    close_timeout=CLOSE_TIMEOUT,
                )
                break
            except InvalidHandshake:
                raise
            except (OSError, asyncio.TimeoutError) as error:
                if time.monotonic() >= deadline:
                    raise ConnectionError("cannot connect to %s: %s" % (self.url, error)) from error
                if not refused_before:
                    logger.info("Broker not reachable yet at %s (%s); retrying", self.url, error)
                    refused_before = True
                await asyncio.sleep(CONNECT_RETRY_DELAY)
        self._loop = asyncio.get_running_loop()
        self._outgoing = asyncio.Queue()
        self._writer = asyncio.ensure_future(self._write_frames())
        logger.info("Connected to %s", self.url)

    def send(self, message: dict) -> None:
        """Queue `message` for the broker; safe from any thread; dropped once the connection is closed.

        The message is serialised here, so a value that is no JSON raises in the caller.
        """
        frames = encode_message(message)
        loop = self._loop
        if loop is None or self._closed:
            return
        try:
            loop.call_soon_threadsafe(self._enqueue, frames)
        except RuntimeError:
            # The loop has closed while the kernel shuts down.
            pass

    def _enqueue(self, frames: List[str]) -> None:
        if self._outgoing is not None and not self._closed:
            for frame in frames:
                self._outgoing.put_nowait(frame)

    async def _write_frames(self) -> None:
        queue = self._outgoing
        assert queue is not None
        while True:
            frame = await queue.get()
            try:
                await self._socket.send(frame)
            except Exception as error:  # noqa: BLE001 - closed or broken: nothing more can be sent
                if not isinstance(error, ConnectionClosed):
                    logger.exception("Sending to the broker failed")
                queue.task_done()
                _discard_queued(queue)
                return
            queue.task_done()

    async def messages(self) -> AsyncIterator[dict]:
        """Yield each incoming JSON object, whole pieces reassembled, until the connection closes."""
        try:
            async for frame in self._socket:
                message = self._decode(frame)
                if message is None:
                    continue
                if message.get("type") == "chunk":
                    message = self._chunks.add(message)
                    if message is None:
                        continue
                yield message
        except ConnectionClosed:
            pass

    @staticmethod
    def _decode(frame) -> Optional[dict]:
        if isinstance(frame, bytes):
            try:
                frame = frame.decode("utf-8")
            except UnicodeDecodeError:
                logger.warning("Ignoring a binary frame that is not UTF-8 text")
                return None
        try:
            message = json.loads(frame)
        except ValueError:
            logger.warning("Ignoring a frame that is not JSON: %.80r", frame)
            return None
        if not isinstance(message, dict):
            logger.warning("Ignoring a JSON frame that is not an object")
            return None
        return message

    async def close(self) -> None:
        """Send what is queued (for at most CLOSE_TIMEOUT seconds), then close; later sends are dropped."""
        if self._closed:
            return
        if self._outgoing is not None and self._writer is not None and not self._writer.done():
            try:
                await asyncio.wait_for(self._outgoing.join(), CLOSE_TIMEOUT)
            except asyncio.TimeoutError:
                logger.warning("Closing with messages still queued")
        self._closed = True
        if self._writer is not None:
            self._writer.cancel()
        if self._socket is not None:
            try:
                await self._socket.close()
            except Exception:  # noqa: BLE001 - closing a broken socket must not stop the exit
                pass


def _discard_queued(queue: asyncio.Queue) -> None:
    while not queue.empty():
        queue.get_nowait()
        queue.task_done()
