"""Spreadsheet function calls as the add-in sends them, and the results it got back."""

from __future__ import annotations

from typing import Dict, List

from .ids import new_id
from .waiting import WAIT, wait_until


def call(module_name="calc", function_name="double", args=None, request_id=None, **extra) -> dict:
    """An add-in "function_execution"; keys given as None are left out."""
    message = {"type": "function_execution", "module_name": module_name, "function_name": function_name,
               "args": [1] if args is None else args, "request_id": request_id or new_id("req"), **extra}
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
    """Waits until a result has arrived for every id; returns the first result of each.

    The wait ends early when the add-in's connection has closed.
    """
    wanted = set(request_ids)
    got: Dict[str, dict] = {}

    def all_arrived() -> bool:
        got.clear()
        for result in results_at(addin):
            request_id = result.get("request_id")
            if isinstance(request_id, str) and request_id in wanted:
                got.setdefault(request_id, result)
        if len(got) < len(wanted) and addin.recorder.closed:
            raise AssertionError("no result for %s; the add-in's connection closed" % sorted(wanted - set(got)))
        return len(got) == len(wanted)

    def missing() -> str:
        return "results for %s; add-in received %s" % (sorted(wanted - set(got)), [m.get("type") for m in addin.received])

    await wait_until(all_arrived, missing, timeout)
    return dict(got)


def count_results(addin, request_id) -> int:
    return sum(1 for result in results_at(addin) if result.get("request_id") == request_id)


def pending_calls(broker) -> dict:
    return broker.call(lambda: dict(broker.manager._pending_function_executions))
