"""Connecting fake peers and reading what the add-in got back, for the main-road tests."""

from __future__ import annotations

import asyncio
import time
import uuid
from typing import Dict, List

from support import FakeAddin, FakeIde, FakeKernel  # noqa: F401 - re-exported for the tests
from support.peers import connected_in_order as connected  # noqa: F401 - re-exported for the tests
from support.waiting import WAIT, wait_until  # noqa: F401 - re-exported for the tests


def new_request_id() -> str:
    return "req-" + uuid.uuid4().hex[:12]


def call(module_name="calc", function_name="double", args=None, request_id=None, **extra) -> dict:
    """An add-in "function_execution"; keys given as None are left out."""
    message = {"type": "function_execution", "module_name": module_name, "function_name": function_name,
               "args": [1] if args is None else args, "request_id": request_id or new_request_id(), **extra}
    return {key: value for key, value in message.items() if value is not None}


def results_at(addin) -> List[dict]:
    """Every "function_execution_result" the add-in received, batched or not, in arrival order."""
    found = []
    for message in addin.received:
        if message.get("type") == "function_execution_result":
            found.append(message)
        elif message.get("type") == "batch_results":
            found.extend(message.get("results", []))
    return found


async def wait_results(addin, request_ids, timeout: float = WAIT) -> Dict[str, dict]:
    """Waits until a result has arrived for every id; returns the first result of each."""
    wanted = set(request_ids)
    deadline = time.monotonic() + timeout
    while True:
        got = {}
        for result in results_at(addin):
            request_id = result.get("request_id")
            if isinstance(request_id, str) and request_id in wanted:
                got.setdefault(request_id, result)
        if len(got) == len(wanted):
            return got
        if time.monotonic() > deadline or addin.recorder.closed:
            raise AssertionError("no result for %s; add-in received %s"
                                 % (sorted(wanted - set(got)), [m.get("type") for m in addin.received]))
        await asyncio.sleep(0.01)


def count_results(addin, request_id) -> int:
    return sum(1 for result in results_at(addin) if result.get("request_id") == request_id)


def pending_calls(broker) -> dict:
    return broker.call(lambda: dict(broker.manager._pending_function_executions))
