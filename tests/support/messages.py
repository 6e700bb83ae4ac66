"""Reading what a peer received: filters by workbook, message types, and an order marker."""

from __future__ import annotations

import uuid
from typing import Callable, List, Optional


def types_of(messages: List[dict]) -> List[Optional[str]]:
    return [message.get("type") for message in messages]


def for_workbook(workbook_id: str) -> Callable[[dict], bool]:
    """Messages that name the workbook in their "workbook_id"."""
    return lambda message: message.get("workbook_id") == workbook_id


def about(workbook_id: str) -> Callable[[dict], bool]:
    """Messages for one workbook: those naming it, and workbook lists that list it."""

    def matches(message: dict) -> bool:
        if message.get("workbook_id") == workbook_id:
            return True
        workbooks = message.get("workbooks")
        return isinstance(workbooks, list) and any(entry.get("id") == workbook_id for entry in workbooks)

    return matches


def received_for(peer, workbook_id: str) -> List[dict]:
    """What the peer received about the workbook (other tests' workbooks may still be leaving)."""
    return [message for message in peer.received if message.get("workbook_id") == workbook_id]


async def relay_marker(ide, addin, workbook_id: str) -> dict:
    """Sends a request that the broker relays to the add-in, and waits until it arrives.

    The broker starts the handling of one connection's messages in order, and a
    dropped request is done without a pause, so whatever such a request would
    have sent would have gone out before the marker.
    """
    marker = {"type": "get_event_config_request", "workbook_id": workbook_id, "marker": uuid.uuid4().hex}
    await ide.send(marker)
    return await addin.wait_for("get_event_config_request", lambda m: m.get("marker") == marker["marker"])
