"""Connecting fake peers, bounded waits and reading log records, for the tests of this folder."""

from __future__ import annotations

import asyncio
import time
import uuid
from contextlib import AsyncExitStack, asynccontextmanager

QUASTOR_LOGGER = "vexolt_master.business_layer.quastor"
# Seconds any wait lasts at most: generous, since CI machines are small and busy.
WAIT = 30.0


def new_id(prefix: str = "wb") -> str:
    return "%s-%s" % (prefix, uuid.uuid4().hex[:12])


@asynccontextmanager
async def connected(*peers):
    """Connects the peers in order, each greeted (so registered) before the next; closes them at the end."""
    async with AsyncExitStack() as stack:
        for peer in peers:
            await peer.connect()
            stack.push_async_callback(peer.close)
            await peer.wait_for("ping")
        yield peers if len(peers) > 1 else peers[0]


async def wait_until(condition, what: str, timeout: float = WAIT):
    """Polls `condition` until it gives a true value, at most `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        await asyncio.sleep(0.02)


class LogRecords:
    """The records of some loggers, read while a scenario runs on the broker's thread."""

    def __init__(self, caplog, prefixes):
        self._caplog = caplog
        self._prefixes = prefixes

    def _ours(self, name: str) -> bool:
        return any(name == prefix or name.startswith(prefix + ".") for prefix in self._prefixes)

    def records(self):
        return [record for record in list(self._caplog.records) if self._ours(record.name)]

    def lines(self, level=None):
        return [r.getMessage() for r in self.records() if level is None or r.levelno == level]

    def entries(self):
        """(logger name, level, text) of every record."""
        return [(r.name, r.levelno, r.getMessage()) for r in self.records()]

    async def wait_for_line(self, text: str, level=None):
        return await wait_until(lambda: text in self.lines(level), "the log line %r" % text)
