"""Shared helpers of the connect-time tests: peers, calls on the broker's loop, scripted sockets."""

from __future__ import annotations

import asyncio
import copy
from typing import Any, Callable, Dict, List, Optional

from support.peers import addin, connected, ide, kernel, new_id  # noqa: F401 - re-exported for the tests
from support.recording import DEFAULT_TIMEOUT
from support.waiting import call_on_broker, on_broker  # noqa: F401 - re-exported for the tests

# What the IDE receives about one workbook, in this order.
INFO_TYPES = ["event_manager_state", "published_functions_state", "workbook_packages_update", "workbook_connected"]
# The add-in's four requests when it connects, in this order.
REQUEST_TYPES = ["get_modules_request", "get_functions_request", "get_packages_request", "get_events_request"]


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
