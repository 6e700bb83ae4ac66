"""Bounded waits, and calls on the broker's loop that do not block the test's own.

Every wait of the suite runs on one deadline: `wait_until` from a test's event
loop, `wait_until_blocking` from plain test code (Qt's waits pass their event
pump as `between`), `wait_on_broker` for a probe that must run on the broker's
loop. They poll, since what they wait for is seen only by looking; a wait that
gives up fails the test with one text: "gave up after N s waiting for X".
"""

from __future__ import annotations

import asyncio
import inspect
import time
from typing import Any, Callable, Optional, Union

# Seconds any wait lasts at most: generous, since CI machines are small and busy.
WAIT = 30.0
# Seconds between two looks of a polling wait.
POLL = 0.02

# What a wait is for, in its failure text; a function is asked only when the wait gives up.
What = Union[str, Callable[[], str]]


class Deadline:
    """The end of one bounded wait."""

    def __init__(self, what: What, timeout: float = WAIT) -> None:
        self.what = what
        self.timeout = timeout
        self._end = time.monotonic() + timeout

    def passed(self) -> bool:
        return time.monotonic() > self._end

    def give_up(self) -> AssertionError:
        what = self.what() if callable(self.what) else self.what
        return AssertionError("gave up after %.0f s waiting for %s" % (self.timeout, what))

    def check(self) -> None:
        """Fails the test once the deadline has passed."""
        if self.passed():
            raise self.give_up()


def _pause() -> None:
    time.sleep(POLL)


async def wait_until(probe: Callable[[], Any], what: What, timeout: float = WAIT) -> Any:
    """Polls `probe` from the test's loop until it gives a true value, and returns it.

    `probe` may return an awaitable (e.g. a read on the broker's loop); its result is what counts.
    """
    deadline = Deadline(what, timeout)
    while True:
        value = probe()
        if inspect.isawaitable(value):
            value = await value
        if value:
            return value
        deadline.check()
        await asyncio.sleep(POLL)


def wait_until_blocking(probe: Callable[[], Any], what: What, timeout: float = WAIT,
                        between: Optional[Callable[[], None]] = None) -> Any:
    """Polls `probe` until it gives a true value, and returns it; `between` runs between two looks
    (by default a short sleep; Qt's waits let the event loop run there)."""
    deadline = Deadline(what, timeout)
    while True:
        value = probe()
        if value:
            return value
        deadline.check()
        (between or _pause)()


async def on_broker(broker, coroutine) -> Any:
    """Await a coroutine on the broker's loop from a test's own loop (which keeps serving the peers)."""
    return await asyncio.wrap_future(asyncio.run_coroutine_threadsafe(coroutine, broker.loop))


async def call_on_broker(broker, function: Callable, *args: Any) -> Any:
    """Call a plain function on the broker's loop thread without blocking the test's loop."""

    async def invoke():
        return function(*args)

    return await on_broker(broker, invoke())


async def wait_on_broker(broker, function: Callable[[], Any], what: What, timeout: float = WAIT) -> Any:
    """Polls `function` on the broker's loop thread until it gives a true value, and returns it."""
    return await wait_until(lambda: call_on_broker(broker, function), what, timeout)


async def no_addin_connected(broker, timeout: float = WAIT) -> None:
    """Waits until no add-in is connected to the broker (other tests' add-ins may still be leaving)."""
    await wait_on_broker(broker, lambda: not broker.manager.active_connections.get("addin"),
                         "every add-in to leave", timeout)
