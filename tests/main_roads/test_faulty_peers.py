"""Nothing a faulty kernel sends, or fails to read, loses the answers of other calls: every call is answered once."""

from __future__ import annotations

import asyncio

from support.peers import new_id
from support.stuck_peer import StuckPeer
from support.waiting import call_on_broker

from .roads import FakeAddin, call, connected, results_at, wait_results


def test_calls_to_a_kernel_that_stops_reading_are_each_answered_once_when_it_is_dropped(
        broker, broker_log, module_values):
    module_values(MAX_PENDING_SENDS=5, SEND_TIMEOUT=600.0)
    workbook = new_id()
    big_argument = "x" * (256 * 1024)  # a few calls fill the stuck kernel's socket buffers
    max_calls = 400  # far more than those buffers take

    async def scenario():
        async with connected(FakeAddin(broker.base_url, workbook)) as addin:
            kernel = await StuckPeer(broker.base_url, "kernel", workbook).connect()
            request_ids = []
            while not broker_log.with_text("Dropping kernel/" + workbook) and len(request_ids) < max_calls:
                request = call(args=[big_argument])
                request_ids.append(request["request_id"])
                await addin.send(request)
            await broker_log.wait_for("Client disconnected: kernel/" + workbook)
            answers = await wait_results(addin, request_ids)
            kernels = await call_on_broker(broker, lambda: list(broker.manager.active_connections["kernel"]))
            await kernel.close()
            return request_ids, answers, results_at(addin), kernels

    request_ids, answers, every_result, kernels = asyncio.run(scenario())
    assert len(request_ids) < max_calls
    assert workbook not in kernels
    # Every call got exactly one answer, an error: its kernel could not take it.
    assert sorted(result["request_id"] for result in every_result) == sorted(request_ids)
    assert {answer["status"] for answer in answers.values()} == {"error"}

