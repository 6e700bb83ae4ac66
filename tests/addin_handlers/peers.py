"""Connecting fake peers, reading the broker's log and calling handlers directly, for the add-in handler tests."""

from __future__ import annotations

import asyncio
import time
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


def run_handler(broker, name: str, client_id, message) -> Optional[BaseException]:
    """Runs the broker's handler `name` on its loop; gives the exception it ended with, or None."""

    async def run():
        await getattr(broker.quastor, name)(client_id, message)

    try:
        broker.run(run())
    except Exception as error:  # noqa: BLE001 - the test looks at it
        return error
    return None


def types_of(messages: List[dict]) -> List[object]:
    return [message.get("type") for message in messages]


def for_workbook(workbook_id: str) -> Callable[[dict], bool]:
    return lambda message: message.get("workbook_id") == workbook_id


class BrokenSocket:
    """A connection whose writes fail, registered straight in the manager."""

    async def accept(self):
        pass

    async def send_json(self, message):
        raise RuntimeError("socket broke")
