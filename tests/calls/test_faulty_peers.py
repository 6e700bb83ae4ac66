"""Nothing a faulty kernel sends, or fails to read, loses the answers of other calls: every call is answered once."""

from __future__ import annotations

import asyncio
import logging

import pytest

from support import FakeAddin, FakeKernel
from support.calls import call, results_at, wait_results
from support.ids import new_id
from support.peers import connected_in_order
from support.stuck_peer import StuckPeer
from support.waiting import call_on_broker

# These tests drive the module cache and the kernel themselves; the connect-time work would ask
# the add-in for its whole state and push modules to the kernel under them.
pytestmark = pytest.mark.usefixtures("quiet_connections")

# A text the host cannot encode: a lone surrogate, as non-UTF-8 file names give.
UNENCODABLE = "\ud800"


def test_calls_to_a_kernel_that_stops_reading_are_each_answered_once_when_it_is_dropped(
        broker, broker_log, module_values):
    module_values(SEND_TIMEOUT=1.0)
    workbook = new_id()
    big_argument = "x" * (256 * 1024)  # a few calls fill the stuck kernel's socket buffers
    max_calls = 400  # far more than those buffers take

    async def scenario():
        async with connected_in_order(FakeAddin(broker.base_url, workbook)) as addin:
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


def answer(request_id, value, poisoned):
    """The kernel's report for one call: its result, or the unencodable text where `poisoned` says."""
    if poisoned == "error":
        return {"type": "execution_error", "request_id": request_id, "error": UNENCODABLE, "logs": ""}
    return {"type": "execution_result", "request_id": request_id,
            "result": UNENCODABLE if poisoned == "result" else value, "logs": ""}


@pytest.mark.parametrize(
    "calls, poisoned",
    [(1, "result"), (200, "result"), (200, "error")],
    ids=["alone-in-its-window", "in-a-batch-of-200", "in-the-error-of-a-failed-call"],
)
def test_a_result_that_cannot_be_encoded_costs_no_other_call_its_answer(broker, workbook, broker_log, calls, poisoned):
    requests = [call(args=[n], request_id="r-%d-%s" % (n, workbook)) for n in range(calls)]
    bad_id = requests[calls // 2]["request_id"]

    async def scenario():
        async with connected_in_order(FakeAddin(broker.base_url, workbook),
                             FakeKernel(broker.base_url, workbook, auto_answer=False)) as (addin, kernel):
            for request in requests:
                await addin.send(request)
            received = await kernel.wait_for_count("custom_function_call", calls)
            # All answers in one message, so that their results share one window of the batcher.
            await kernel.send({"type": "batch", "messages": [
                answer(sent["request_id"], sent["args"][0] * 2,
                       poisoned if sent["request_id"] == bad_id else None) for sent in received]})
            answers = await wait_results(addin, [request["request_id"] for request in requests])
            return answers, results_at(addin)

    answers, every_result = asyncio.run(scenario())
    assert sorted(result["request_id"] for result in every_result) == sorted(answers)  # each answered once
    failed = answers.pop(bad_id)
    assert failed["status"] == "error" and failed["error"]["type"] == "ResultEncodingError"
    assert failed["error"]["message"].startswith("The result of this call could not be encoded for sending: ")
    assert all(result["status"] == "success" and result["result"] == int(request_id.split("-")[1]) * 2
               for request_id, result in answers.items())
    assert broker_log.with_text("The result for request_id %s could not be encoded" % bad_id, logging.ERROR)
