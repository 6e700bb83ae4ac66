"""Fresh ids and fake peers connected through the real host, each greeted (so registered) before use."""

from __future__ import annotations

import uuid
from contextlib import AsyncExitStack, asynccontextmanager
from typing import Any, AsyncIterator

from .fake_addin import FakeAddin
from .fake_ide import FakeIde
from .fake_kernel import FakeKernel


def new_id(prefix: str = "wb") -> str:
    """An id no other test uses (the broker is shared by the session)."""
    return "%s-%s" % (prefix, uuid.uuid4().hex[:12])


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
