"""Connecting fake peers, waiting on the broker's log, and showing that nothing more was sent."""

from __future__ import annotations

import asyncio
import time
import uuid
from contextlib import AsyncExitStack, asynccontextmanager
from typing import Callable, List, Optional

from support import FakeAddin, FakeIde, FakeKernel  # noqa: F401 - re-exported for the tests

QUASTOR_LOGGER = "vexolt_master.business_layer.quastor"

# Seconds any wait lasts at most: generous, since CI machines are small and busy.
WAIT = 30.0


@asynccontextmanager
async def connected(*peers):
    """Connects the peers in order, each greeted (so registered) before the next; closes them at the end."""
    async with AsyncExitStack() as stack:
        for peer in peers:
            await peer.connect()
            stack.push_async_callback(peer.close)
            await peer.wait_for("ping")
        yield peers if len(peers) > 1 else peers[0]


class BrokerLog:
    """The broker's log lines as pytest's caplog captured them (from the broker's thread too)."""

    def __init__(self, caplog) -> None:
        self._caplog = caplog

    def lines(self, level: Optional[int] = None) -> List[str]:
        return [
            record.getMessage()
            for record in list(self._caplog.records)
            if record.name == QUASTOR_LOGGER and (level is None or record.levelno == level)
        ]

    def with_text(self, text: str, level: Optional[int] = None) -> List[str]:
        return [line for line in self.lines(level) if text in line]

    async def wait_for(self, text: str, level: Optional[int] = None, timeout: float = WAIT) -> str:
        """The first line containing `text` (at `level`), polled until a bounded time-out."""
        return (await wait_until(lambda: self.with_text(text, level), "a log line with %r" % text, timeout))[0]


async def wait_until(probe: Callable[[], object], what: str, timeout: float = WAIT):
    """Polls `probe` until it gives a true value, and returns it."""
    deadline = time.monotonic() + timeout
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("gave up after %.0f s waiting for %s" % (timeout, what))
        await asyncio.sleep(0.02)


async def relay_marker(ide, addin, workbook_id: str) -> dict:
    """Sends a request that the broker relays to the add-in, and waits until it arrives.

    The broker starts the handling of one connection's messages in order, and a
    dropped request is done without a pause, so whatever such a request would
    have sent would have gone out before the marker.
    """
    marker = {"type": "get_event_config_request", "workbook_id": workbook_id, "marker": uuid.uuid4().hex}
    await ide.send(marker)
    return await addin.wait_for("get_event_config_request", lambda m: m.get("marker") == marker["marker"])


def for_workbook(workbook_id: str) -> Callable[[dict], bool]:
    return lambda message: message.get("workbook_id") == workbook_id


def received_for(peer, workbook_id: str) -> List[dict]:
    """What the peer received about the workbook (other tests' workbooks may still be leaving)."""
    return [message for message in peer.received if message.get("workbook_id") == workbook_id]


def types_of(messages: List[dict]) -> List[str]:
    return [message.get("type") for message in messages]
