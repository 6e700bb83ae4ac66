"""Connecting fake peers and showing that nothing more was sent, for the IDE handler tests."""

from __future__ import annotations

import uuid
from typing import Callable, List

from support import FakeAddin, FakeIde, FakeKernel  # noqa: F401 - re-exported for the tests
from support.peers import connected_in_order as connected  # noqa: F401 - re-exported for the tests
from support.waiting import wait_until  # noqa: F401 - re-exported for the tests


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
