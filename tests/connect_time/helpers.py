"""Shared helpers of the connect-time tests: peers, calls on the broker's loop, scripted sockets."""

from __future__ import annotations

import asyncio
import contextlib
import copy
import uuid
from typing import Any, AsyncIterator, Callable, Dict, List, Optional

from support import FakeAddin, FakeIde, FakeKernel
from support.recording import DEFAULT_TIMEOUT

QUASTOR_LOGGER = "vexolt_master.business_layer.quastor"

# What the IDE receives about one workbook, in this order.
INFO_TYPES = ["event_manager_state", "published_functions_state", "workbook_packages_update", "workbook_connected"]
# The add-in's four requests when it connects, in this order.
REQUEST_TYPES = ["get_modules_request", "get_functions_request", "get_packages_request", "get_events_request"]


def new_id(prefix: str = "wb") -> str:
    return "%s-%s" % (prefix, uuid.uuid4().hex[:12])


async def on_broker(broker, coroutine) -> Any:
    """Await a coroutine on the broker's loop from a test's own loop (which keeps serving the peers)."""
    return await asyncio.wrap_future(asyncio.run_coroutine_threadsafe(coroutine, broker.loop))


async def call_on_broker(broker, function: Callable, *args: Any) -> Any:
    """Call a plain function on the broker's loop thread without blocking the test's loop."""

    async def invoke():
        return function(*args)

    return await on_broker(broker, invoke())


async def eventually(probe: Callable[[], Any], what: str, timeout: float = DEFAULT_TIMEOUT) -> Any:
    """Poll `probe` (a plain function run on the test's loop) until it gives a true value."""
    loop = asyncio.get_running_loop()
    deadline = loop.time() + timeout
    while True:
        result = probe()
        if result:
            return result
        if loop.time() > deadline:
            raise AssertionError("gave up after %.0f s waiting for %s" % (timeout, what))
        await asyncio.sleep(0.02)


@contextlib.asynccontextmanager
async def connected(peer) -> AsyncIterator[Any]:
    """Connects `peer` and waits for its greeting, so the broker has registered it."""
    await peer.connect()
    try:
        await peer.wait_for("ping")
        yield peer
    finally:
        await peer.close()


def addin(broker, workbook_id: str, **state: Any):
    return connected(FakeAddin(broker.base_url, workbook_id, **state))


def kernel(broker, workbook_id: str):
    return connected(FakeKernel(broker.base_url, workbook_id, auto_answer=False))


def ide(broker, client_id: str = "main_ide"):
    return connected(FakeIde(broker.base_url, client_id))


def about(workbook_id: str) -> Callable[[dict], bool]:
    """Messages for one workbook: those naming it, and workbook lists that list it."""

    def matches(message: dict) -> bool:
        if message.get("workbook_id") == workbook_id:
            return True
        workbooks = message.get("workbooks")
        return isinstance(workbooks, list) and any(entry.get("id") == workbook_id for entry in workbooks)

    return matches


def types_of(messages: List[dict]) -> List[Optional[str]]:
    return [message.get("type") for message in messages]


class ScriptedSocket:
    """Stands in for a peer's socket where the broker sends to it: records each message and
    runs `on_send` (on the broker's loop) before the send returns."""

    def __init__(self, on_send: Optional[Callable[[dict], None]] = None, fail: Optional[BaseException] = None) -> None:
        self.sent: List[dict] = []
        self.on_send = on_send
        self.fail = fail

    async def send_json(self, message: Dict[str, Any]) -> None:
        if self.fail is not None:
            raise self.fail
        self.sent.append(copy.deepcopy(message))
        if self.on_send is not None:
            self.on_send(message)
        await asyncio.sleep(0)  # a real send suspends the sender


async def until(broker, function: Callable[[], Any], what: str, timeout: float = DEFAULT_TIMEOUT) -> Any:
    """Poll `function` on the broker's loop thread until it gives a true value, and return that value."""
    loop = asyncio.get_running_loop()
    deadline = loop.time() + timeout
    while True:
        result = await call_on_broker(broker, function)
        if result:
            return result
        if loop.time() > deadline:
            raise AssertionError("gave up after %.0f s waiting for %s" % (timeout, what))
        await asyncio.sleep(0.05)
