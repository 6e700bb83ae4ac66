"""Connecting the fake peers for the workbook-state tests."""

from __future__ import annotations

from contextlib import asynccontextmanager

from support import FakeAddin, FakeIde, FakeKernel


@asynccontextmanager
async def connected(peer):
    """Connects `peer` and waits for its greeting, so that the broker has registered it."""
    await peer.connect()
    try:
        await peer.wait_for("ping")
        yield peer
    finally:
        await peer.close()


def addin(broker, workbook, **state):
    return connected(FakeAddin(broker.base_url, workbook, **state))


def kernel(broker, workbook):
    return connected(FakeKernel(broker.base_url, workbook, auto_answer=False))


def ide(broker, client_id="main_ide"):
    return connected(FakeIde(broker.base_url, client_id))
