"""A stream's final message, once the broker has taken it from the kernel, reaches the add-in exactly once,
even when the kernel leaves while the final still waits behind the stream's values for an add-in that
reads nothing for the moment."""

from __future__ import annotations

import asyncio
import logging

import pytest

from support.paused_reader import FILLING_BYTES, PausedReader
from support.waiting import call_on_broker, wait_until

from .streams import stream

# These tests check exactly what the add-in receives; the connect-time work would ask it for its whole state.
pytestmark = pytest.mark.usefixtures("quiet_connections")

# Values before the final: together more than the add-in's connection can take while it reads nothing,
# so that the final is still queued at the broker when the kernel leaves.
VALUES = 40
VALUE = "v" * (FILLING_BYTES // 32)


async def close(kernel):
    await kernel.close()


async def abort(kernel):
    kernel.abort()


@pytest.mark.parametrize("leave", [close, abort], ids=["close", "abort"])
def test_the_kernels_final_reaches_a_paused_addin_once_though_the_kernel_left_meanwhile(
        broker, workbook, broker_log, leave):
    request_id = "s-" + workbook
    values = [{"type": "streaming_function_result", "request_id": request_id, "result": "%d:%s" % (n, VALUE),
               "done": False} for n in range(VALUES)]
    final = {"type": "streaming_function_result", "request_id": request_id, "result": None, "done": True}
    taken_in = "[TIMING] Received from kernel: type=streaming_function_result, request_id=" + request_id

    async def scenario():
        addin = await PausedReader(broker.base_url, "addin", workbook).connect()
        kernel = await PausedReader(broker.base_url, "kernel", workbook).connect()
        kernel.resume()
        try:
            await addin.send(stream(request_id))
            await kernel.wait_for("execute_streaming_function")
            for message in values + [final]:
                await kernel.send(message)
            # The broker has taken every message in, the final too: it is on its way to the add-in.
            await wait_until(lambda: len(broker_log.with_text(taken_in)) == VALUES + 1,
                             "the broker to take in the stream's %d messages" % (VALUES + 1))
            await leave(kernel)
            await broker_log.wait_for("Client disconnected: kernel/" + workbook)

            addin.resume()
            # The kernel's leaving is announced after whatever it made the broker send for the stream.
            await addin.wait_for("kernel_disconnected")
            await addin.send({"type": "ping"})
            await addin.wait_for("pong")
            running = await call_on_broker(broker, lambda: dict(broker.manager._running_streams.get(workbook, {})))
        finally:
            await kernel.close()
            await addin.close()
        return addin.received, running

    received, running = asyncio.run(scenario())
    # Every value, then the kernel's own final, and nothing after it: not the broker's error final either.
    assert [m for m in received if m.get("request_id") == request_id] == values + [final]
    assert running == {}
    assert not broker_log.with_text("running stream(s) of workbook " + workbook, logging.WARNING)
