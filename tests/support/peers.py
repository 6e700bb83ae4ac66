"""Fake peers connected through the real host, each greeted (so registered) before use."""

from __future__ import annotations

from contextlib import AsyncExitStack, asynccontextmanager
from typing import Any, AsyncIterator

from .fake_addin import FakeAddin
from .fake_ide import FakeIde
from .fake_kernel import FakeKernel
from .messages import for_workbook


async def connect_all(*peers):
    """Connects the peers in order, each greeted (so registered) before the next; gives them back."""
    for peer in peers:
        await peer.connect()
        await peer.wait_for("ping")
    return peers


async def close_all(*peers):
    for peer in peers:
        await peer.close()


@asynccontextmanager
async def connected_in_order(*peers):
    """Connects the peers in order, each greeted (so registered) before the next; closes them at the end."""
    async with AsyncExitStack() as stack:
        for peer in peers:
            await peer.connect()
            stack.push_async_callback(peer.close)
            await peer.wait_for("ping")
        yield peers if len(peers) > 1 else peers[0]


@asynccontextmanager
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
    """A kernel that leaves function calls unanswered unless the test scripts them."""
    return connected(FakeKernel(broker.base_url, workbook_id, auto_answer=False))


def ide(broker, client_id: str = "main_ide"):
    return connected(FakeIde(broker.base_url, client_id))


async def addin_and_ide(broker, workbook, message, wait_type, what=None):
    """Sends `message` from the add-in; gives what the IDE received of `wait_type` for the workbook, and `what()`."""
    async with connected_in_order(FakeAddin(broker.base_url, workbook), FakeIde(broker.base_url)) as (addin, ide):
        await addin.send(message)
        received = await ide.wait_for(wait_type, for_workbook(workbook))
        return received, (what() if what else None)
