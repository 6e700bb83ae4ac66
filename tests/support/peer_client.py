"""Base of the fake peers: one WebSocket client connection with recording and waiting."""

from __future__ import annotations

import asyncio
import json
import uuid
from typing import Dict, List, Optional, Set
from urllib.parse import urlencode

import websockets
from websockets.exceptions import ConnectionClosed

from .recording import MessageRecorder, Predicate, decode_frame
from .waiting import WAIT


class PeerClient:
    """Connects to ``<base url>/ws/<client type>/<client id>`` and records every JSON message it receives.

    Subclasses set `client_type` and override `on_message` to answer what they receive.
    """

    client_type = ""

    def __init__(self, base_url: str, client_id: str, query: Optional[Dict[str, object]] = None) -> None:
        self.base_url = base_url.rstrip("/")
        self.client_id = client_id
        self.query = {key: value for key, value in (query or {}).items() if value is not None}
        self.sent: List[dict] = []
        self.recorder: Optional[MessageRecorder] = None
        self._socket = None
        self._reader: Optional[asyncio.Task] = None
        self._answer_tasks: Set[asyncio.Task] = set()
        # Exceptions raised while answering; a test may assert that there are none.
        self.answer_errors: List[BaseException] = []

    @property
    def url(self) -> str:
        url = "%s/ws/%s/%s" % (self.base_url, self.client_type, self.client_id)
        if self.query:
            url += "?" + urlencode(self.query)
        return url

    # --- connection -------------------------------------------------------
    async def connect(self, timeout: float = WAIT) -> "PeerClient":
        self.recorder = MessageRecorder()
        self._socket = await asyncio.wait_for(
            websockets.connect(self.url, max_size=None, ping_interval=None), timeout
        )
        self._reader = asyncio.ensure_future(self._read())
        return self

    async def close(self) -> None:
        for task in list(self._answer_tasks):
            task.cancel()
        if self._socket is not None:
            await self._socket.close()
        if self._reader is not None:
            await asyncio.gather(self._reader, return_exceptions=True)

    async def __aenter__(self) -> "PeerClient":
        return await self.connect()

    async def __aexit__(self, *exc_info) -> None:
        await self.close()

    async def wait_closed(self, timeout: float = WAIT) -> None:
        """Wait until the other side has closed the connection."""
        assert self._reader is not None, "not connected"
        await asyncio.wait_for(asyncio.shield(self._reader), timeout)

    # --- sending ------------------------------------------------------------
    async def send(self, message: dict) -> None:
        self.sent.append(message)
        await self._socket.send(json.dumps(message))

    async def send_raw(self, text: str) -> None:
        """Send a frame as it is, for tests of malformed input."""
        await self._socket.send(text)

    async def request(
        self, message: dict, reply_type: Optional[str] = None, timeout: float = WAIT
    ) -> dict:
        """Send `message` with a new "request_id" and wait for the message that carries it back."""
        request_id = message.setdefault("request_id", str(uuid.uuid4()))
        await self.send(message)
        return await self.wait_for(reply_type, lambda reply: reply.get("request_id") == request_id, timeout)

    # --- received messages ------------------------------------------------
    @property
    def received(self) -> List[dict]:
        return self.recorder.messages if self.recorder is not None else []

    @property
    def queue(self) -> asyncio.Queue:
        assert self.recorder is not None, "not connected"
        return self.recorder.queue

    async def wait_for(
        self, message_type: Optional[str], predicate: Optional[Predicate] = None, timeout: float = WAIT
    ) -> dict:
        """The first received message of that type matching `predicate`, already received or still to come."""
        assert self.recorder is not None, "not connected"
        return await self.recorder.wait_for(message_type, predicate, timeout)

    async def wait_for_count(
        self, message_type: Optional[str], count: int, predicate: Optional[Predicate] = None, timeout: float = WAIT
    ) -> List[dict]:
        assert self.recorder is not None, "not connected"
        return await self.recorder.wait_for_count(message_type, count, predicate, timeout)

    async def next_message(self, timeout: float = WAIT) -> dict:
        assert self.recorder is not None, "not connected"
        return await self.recorder.next_message(timeout)

    def messages_of(self, message_type: str, predicate: Optional[Predicate] = None) -> List[dict]:
        return self.recorder.of_type(message_type, predicate) if self.recorder is not None else []

    # --- answering ----------------------------------------------------------
    async def on_message(self, message: dict) -> None:
        """Called for every received message after it is recorded; runs in a task of its own."""

    async def _read(self) -> None:
        assert self.recorder is not None
        try:
            async for frame in self._socket:
                message = decode_frame(frame)
                self.recorder.record(message)
                task = asyncio.ensure_future(self.on_message(message))
                self._answer_tasks.add(task)
                task.add_done_callback(self._answer_done)
        except ConnectionClosed:
            pass
        finally:
            self.recorder.mark_closed()

    def _answer_done(self, task: asyncio.Task) -> None:
        self._answer_tasks.discard(task)
        if not task.cancelled() and task.exception() is not None:
            self.answer_errors.append(task.exception())
