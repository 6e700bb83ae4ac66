"""Shared helpers of the event tests: connecting a workbook's peers, and a small workbook with its
object tree and event definitions."""

from __future__ import annotations

import contextlib
from typing import AsyncIterator, Callable, List, Optional, Tuple

from support import FakeAddin, FakeIde, FakeKernel


@contextlib.asynccontextmanager
async def connected_workbook(
    broker, workbook_id: str, platform: Optional[str] = None, events: Optional[dict] = None
) -> AsyncIterator[Tuple[FakeAddin, FakeKernel, FakeIde]]:
    """A workbook's kernel and add-in plus the IDE, connected through the real host and greeted.

    The kernel connects first, so no kernel process is ever started for the workbook.
    """
    kernel = FakeKernel(broker.base_url, workbook_id)
    addin = FakeAddin(broker.base_url, workbook_id, platform=platform, events=events)
    ide = FakeIde(broker.base_url)
    peers = [kernel, addin, ide]
    try:
        for peer in peers:
            await peer.connect()
            await peer.wait_for("ping")
        yield addin, kernel, ide
    finally:
        for peer in reversed(peers):
            await peer.close()


def view_depth(view_model: list) -> int:
    """Number of levels of a view model whose nodes have at most one child (walked without recursion)."""
    depth = 0
    nodes = view_model
    while nodes:
        depth += 1
        nodes = nodes[0]["children"]
    return depth


def nested_tree(levels: int) -> dict:
    """A chain of `levels` object tree nodes, built without recursion."""
    root: dict = {"type": "Node", "id": "n0", "name": "n0", "children": []}
    node = root
    for level in range(1, levels):
        child = {"type": "Node", "id": "n%d" % level, "name": "n%d" % level, "children": []}
        node["children"].append(child)
        node = child
    return root


# A small workbook: the add-in's tree, its definitions, and a COM tree with its definitions.
ADDIN_TREE = {
    "type": "Workbook",
    "id": "Book1",
    "name": "Book1.xlsx",
    "children": [{"type": "Worksheet", "id": "Sheet1", "name": "Sheet1", "children": []}],
}
ADDIN_DEFINITIONS = {
    "Workbook": [{"eventType": "WorkbookEvent", "eventName": "onActivated", "eventArgsType": "WorkbookActivatedEventArgs"}],
    "Worksheet": [
        {"eventType": "WorksheetEvent", "eventName": "onChanged", "eventArgsType": "WorksheetChangedEventArgs"},
    ],
}
COM_TREE = {"type": "ComWorkbook", "id": "ComBook", "name": "Book1", "children": []}
COM_DEFINITIONS = {
    "ComWorkbook": [
        {"eventType": "COM", "eventName": "BeforeSave", "eventArgsType": "", "args": ["SaveAsUI", "Cancel"]},
    ]
}


def addin_root(python_function: str = "") -> dict:
    """The view of ADDIN_TREE, with `python_function` on Sheet1's onChanged."""
    return {
        "id": "Book1",
        "name": "Book1.xlsx",
        "type": "Workbook",
        "events": [
            {"name": "onActivated", "type": "WorkbookEvent", "arg_type": "WorkbookActivatedEventArgs",
             "com_args": [], "is_com": False, "python_function": ""},
        ],
        "children": [
            {
                "id": "Sheet1",
                "name": "Sheet1",
                "type": "Worksheet",
                "events": [
                    {"name": "onChanged", "type": "WorksheetEvent", "arg_type": "WorksheetChangedEventArgs",
                     "com_args": [], "is_com": False, "python_function": python_function},
                ],
                "children": [],
            }
        ],
    }


def com_root(python_function: str = "") -> dict:
    """The view of COM_TREE, with `python_function` on BeforeSave."""
    return {
        "id": "ComBook",
        "name": "Book1",
        "type": "ComWorkbook",
        "events": [
            {"name": "BeforeSave", "type": "COM", "arg_type": "", "com_args": ["SaveAsUI", "Cancel"],
             "is_com": True, "python_function": python_function},
        ],
        "children": [],
    }


class RecordingSocket:
    """Stands in for an IDE, add-in or kernel socket handed to a push: records what is sent, or fails."""

    def __init__(self, failure: Optional[BaseException] = None) -> None:
        self.sent: List[dict] = []
        self.failure = failure

    async def send_json(self, message: dict) -> None:
        if self.failure is not None:
            raise self.failure
        self.sent.append(message)


async def wait_for_after(peer, start: int, message_type: str, predicate: Callable[[dict], bool]) -> dict:
    """The first message of that type received after the peer's first `start` messages."""
    earlier = peer.received[:start]
    return await peer.wait_for(
        message_type, lambda m: predicate(m) and not any(m is seen for seen in earlier)
    )


def store_workbook(manager, workbook_id: str) -> None:
    """The small workbook's trees and definitions in the broker's stores (call on the broker loop)."""
    manager.workbook_tree[workbook_id] = ADDIN_TREE
    manager.event_definitions[workbook_id] = ADDIN_DEFINITIONS
    manager.win32_workbook_tree[workbook_id] = COM_TREE
    manager.win32_event_definitions[workbook_id] = COM_DEFINITIONS


# What the fake add-in reports on a "get_events_request": the same tree and definitions, so that
# work that reloads the stores from the add-in finds what the tests stored.
ADDIN_EVENTS = {"events_tree": ADDIN_TREE, "events_definition": ADDIN_DEFINITIONS}
