"""A kernel's leaving is announced to its add-in without waiting on the add-in's pace."""

from __future__ import annotations

import asyncio
import logging

from support import FakeAddin, FakeKernel
from support.ids import new_id
from support.log_watch import LogWatch
from support.paused_reader import fill
from support.stuck_peer import StuckPeer


def test_an_addin_that_leaves_before_reading_the_kernels_departure_notice(broker, caplog, quiet_connections):
    workbook = new_id()

    async def scenario():
        every_log = LogWatch(caplog, None)
        addin = await StuckPeer(broker.base_url, "addin", workbook).connect()
        kernel = FakeKernel(broker.base_url, workbook)
        await kernel.connect()
        await kernel.wait_for("ping")
        await fill(broker, "addin", workbook)
        await kernel.close()  # its "kernel_disconnected" notice now waits behind the filling message
        await every_log.wait_for("Client disconnected: kernel/" + workbook)
        await addin.close()
        await every_log.wait_for("Client disconnected: addin/" + workbook)
        # A whole new connection later, whatever the notice's failed write did has been logged.
        async with FakeAddin(broker.base_url, workbook) as again:
            await again.wait_for("ping")

    with caplog.at_level(logging.DEBUG):
        asyncio.run(scenario())
    errors = [record.getMessage() for record in caplog.records if record.levelno >= logging.ERROR]
    assert errors == []
