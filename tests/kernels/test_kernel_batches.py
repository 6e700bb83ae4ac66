"""Batches of kernel messages: each item dispatched, failures logged, depth bounded."""

from __future__ import annotations

import asyncio
import logging

import pytest

from support import FakeAddin, FakeIde, FakeKernel
from support.ids import new_id
from support.log_watch import QUASTOR_LOGGER, LogWatch
from support.peers import close_all, connect_all


def test_batch_items_are_dispatched_and_a_failing_item_is_logged(broker, caplog):
    workbook = new_id()

    async def scenario():
        addin, kernel, ide = await connect_all(
            FakeAddin(broker.base_url, workbook), FakeKernel(broker.base_url, workbook), FakeIde(broker.base_url))
        await kernel.send({"type": "batch", "messages": [
            {"type": "stdout", "content": "one"},
            {"type": "batch", "messages": "not a list of maps"},  # fails: its items are not maps
            {"type": "debug_paused", "line": 3},
        ]})
        out = await addin.wait_for("stdout", lambda m: m.get("content") == "one")
        paused = await ide.wait_for("debug_paused", lambda m: m.get("workbook_id") == workbook)
        await ide.wait_for("stdout", lambda m: m.get("content") == "one")
        await LogWatch(caplog, None).wait_for("Failed to handle a batch item from kernel " + workbook)
        await close_all(addin, kernel, ide)
        return out, paused

    with caplog.at_level(logging.ERROR, logger=QUASTOR_LOGGER):
        out, paused = asyncio.run(scenario())
    assert paused == {"type": "debug_paused", "line": 3, "workbook_id": workbook}
    assert any("Failed to handle a batch item from kernel %s" % workbook in r.getMessage() for r in caplog.records)


def test_a_batch_with_an_item_that_is_not_a_map_dispatches_nothing(broker):
    workbook = new_id()
    with pytest.raises(TypeError):
        broker.run(broker.quastor.handle_kernel_batch(workbook, {"type": "batch", "messages": [
            {"type": "stdout", "content": "never"}, "text item"]}))


def test_deeply_nested_batches_are_refused(broker, caplog):
    workbook = new_id()
    message = {"type": "stdout", "content": "deep"}
    for _ in range(40):
        message = {"type": "batch", "messages": [message]}
    with caplog.at_level(logging.WARNING, logger=QUASTOR_LOGGER):
        broker.run(broker.quastor.handle_kernel_batch(workbook, message))
    assert any("nested deeper than" in r.getMessage() for r in caplog.records)
