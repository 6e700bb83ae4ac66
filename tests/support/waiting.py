"""Bounded waits from a test's own loop, and calls on the broker's loop that do not block it."""

from __future__ import annotations

import asyncio
import time
from typing import Any, Callable

# Seconds any wait lasts at most: generous, since CI machines are small and busy.
WAIT = 30.0


async def wait_until(probe: Callable[[], object], what: str, timeout: float = WAIT):
    """Polls `probe` (from the test's loop) until it gives a true value, and returns it."""
    deadline = time.monotonic() + timeout
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("gave up after %.0f s waiting for %s" % (timeout, what))
        await asyncio.sleep(0.02)


async def on_broker(broker, coroutine) -> Any:
    """Await a coroutine on the broker's loop from a test's own loop (which keeps serving the peers)."""
    return await asyncio.wrap_future(asyncio.run_coroutine_threadsafe(coroutine, broker.loop))


async def call_on_broker(broker, function: Callable, *args: Any) -> Any:
    """Call a plain function on the broker's loop thread without blocking the test's loop."""

    async def invoke():
        return function(*args)

    return await on_broker(broker, invoke())
