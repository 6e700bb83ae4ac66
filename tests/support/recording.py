"""Recording of received messages and waiting for a matching one, with bounded time-outs."""

from __future__ import annotations

import asyncio
import json
from typing import Callable, List, Optional

from .waiting import WAIT


Predicate = Callable[[dict], bool]


class MessageRecorder:
    """Keeps every received message in order (a list and a queue) and lets tests wait for one.

    Construct it inside the running event loop: its queue and events belong to that loop.
    """

    def __init__(self) -> None:
        self.messages: List[dict] = []
        self.queue: asyncio.Queue = asyncio.Queue()
        self._arrived = asyncio.Event()
        self.closed = False

    def record(self, message: dict) -> None:
        self.messages.append(message)
        self.queue.put_nowait(message)
        self._wake()

    def mark_closed(self) -> None:
        """No message will come any more: waits that find nothing fail at once."""
        self.closed = True
        self._wake()

    def _wake(self) -> None:
        arrived, self._arrived = self._arrived, asyncio.Event()
        arrived.set()

    def of_type(self, message_type: Optional[str], predicate: Optional[Predicate] = None) -> List[dict]:
        return [message for message in self.messages if _matches(message, message_type, predicate)]

    async def wait_for(
        self, message_type: Optional[str], predicate: Optional[Predicate] = None, timeout: float = WAIT
    ) -> dict:
        """The first recorded message of that type (None: any type) that satisfies `predicate`, waiting if needed."""
        found = await self._wait_until(lambda: self._first(message_type, predicate), timeout)
        if found is None:
            raise AssertionError(self._missing_text("a %r message" % message_type, timeout))
        return found

    async def wait_for_count(
        self, message_type: Optional[str], count: int, predicate: Optional[Predicate] = None, timeout: float = WAIT
    ) -> List[dict]:
        """The first `count` matching messages, waiting until that many have arrived."""

        def enough() -> Optional[List[dict]]:
            matching = self.of_type(message_type, predicate)
            return matching[:count] if len(matching) >= count else None

        found = await self._wait_until(enough, timeout)
        if found is None:
            raise AssertionError(self._missing_text("%d %r messages" % (count, message_type), timeout))
        return found

    async def next_message(self, timeout: float = WAIT) -> dict:
        """The next message from the queue, in arrival order."""
        try:
            return await asyncio.wait_for(self.queue.get(), timeout)
        except asyncio.TimeoutError:
            raise AssertionError(self._missing_text("another message", timeout)) from None

    def _first(self, message_type: Optional[str], predicate: Optional[Predicate]) -> Optional[dict]:
        for message in self.messages:
            if _matches(message, message_type, predicate):
                return message
        return None

    async def _wait_until(self, probe: Callable[[], object], timeout: float):
        loop = asyncio.get_running_loop()
        deadline = loop.time() + timeout
        while True:
            result = probe()
            if result is not None:
                return result
            remaining = deadline - loop.time()
            if self.closed or remaining <= 0:
                return None
            try:
                await asyncio.wait_for(self._arrived.wait(), remaining)
            except asyncio.TimeoutError:
                pass

    def _missing_text(self, what: str, timeout: float) -> str:
        seen = [message.get("type") for message in self.messages]
        state = "connection closed" if self.closed else "gave up after %.1f s" % timeout
        return "No %s (%s); received types: %s" % (what, state, seen)


def _matches(message: dict, message_type: Optional[str], predicate: Optional[Predicate]) -> bool:
    if message_type is not None and message.get("type") != message_type:
        return False
    return predicate is None or bool(predicate(message))


def decode_frame(frame) -> dict:
    """The JSON object of a frame; anything else is recorded as a message of type None with its raw text."""
    if isinstance(frame, bytes):
        frame = frame.decode("utf-8", errors="replace")
    try:
        message = json.loads(frame)
    except ValueError:
        return {"type": None, "raw": frame}
    return message if isinstance(message, dict) else {"type": None, "raw": frame}
