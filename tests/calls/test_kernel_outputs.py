"""The kernel's output for the spreadsheet, relayed to the add-in and every IDE through the real host."""

from __future__ import annotations

import asyncio

import pytest

from support import FakeAddin, FakeIde, FakeKernel
from support.ids import new_id
from support.peers import close_all, connect_all


@pytest.mark.parametrize("message_type", ["stdout", "stderr", "result_output", "event_execution_result",
                                          "streaming_function_result"])
def test_kernel_output_goes_to_the_addin_then_every_ide_unchanged(broker, message_type):
    workbook = new_id()
    message = {"type": message_type, "content": "hello\n"}

    async def scenario():
        addin, kernel, ide = await connect_all(
            FakeAddin(broker.base_url, workbook), FakeKernel(broker.base_url, workbook), FakeIde(broker.base_url))
        await kernel.send(message)
        at_addin = await addin.wait_for(message_type)
        at_ide = await ide.wait_for(message_type)
        await close_all(addin, kernel, ide)
        return at_addin, at_ide

    at_addin, at_ide = asyncio.run(scenario())
    assert at_addin == message and at_ide == message  # no "workbook_id" added
