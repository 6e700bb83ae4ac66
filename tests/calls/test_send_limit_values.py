"""The send limits SEND_TIMEOUT and MAX_PENDING_BYTES changed while the broker runs. They are read each time
a message is handed to a peer's sends: a value that is neither a number nor None fails that send with a
TypeError before the message goes anywhere, so a stream still ends at most once and a batch of results is
either sent or reported lost, never both; None lifts the limit."""

from __future__ import annotations

import asyncio
import logging
import re

import pytest

from support import FakeAddin, FakeKernel
from support.calls import call, results_at, wait_results
from support.messages import types_of
from support.peers import connected_in_order
from support.waiting import call_on_broker, on_broker, wait_until

from .streams import stream

# These tests check exactly what each peer receives; the connect-time work would send requests of its own.
pytestmark = pytest.mark.usefixtures("quiet_connections")

# (limit, value set while the broker runs, the TypeError's text or None when the value lifts the limit)
LIMIT_VALUES = [
    pytest.param("SEND_TIMEOUT", "30 s", "SEND_TIMEOUT must be a number or None, not str", id="timeout-text"),
    pytest.param("SEND_TIMEOUT", float("nan"), "SEND_TIMEOUT must be a number or None, not nan", id="timeout-nan"),
    pytest.param("SEND_TIMEOUT", None, None, id="timeout-none"),
    pytest.param("MAX_PENDING_BYTES", "64 MiB", "MAX_PENDING_BYTES must be a number or None, not str",
                 id="pending-text"),
    pytest.param("MAX_PENDING_BYTES", float("nan"), "MAX_PENDING_BYTES must be a number or None, not nan",
                 id="pending-nan"),
    pytest.param("MAX_PENDING_BYTES", None, None, id="pending-none"),
]
# A usable value of each limit, set again before the test looks at what arrived.
USABLE = {"SEND_TIMEOUT": 30.0, "MAX_PENDING_BYTES": 64 * 1024 * 1024}


async def round_trip(addin):
    """Everything sent to the add-in before its ping was handled has arrived once its pong has."""
    pongs = len(addin.messages_of("pong"))
    await addin.send({"type": "ping"})
    await addin.wait_for_count("pong", pongs + 1)


@pytest.mark.parametrize("name, value, error", LIMIT_VALUES)
def test_a_send_while_a_limit_is_no_number_fails_before_anything_goes_out(
        broker, workbook, module_values, name, value, error):
    async def scenario():
        async with connected_in_order(FakeAddin(broker.base_url, workbook)) as addin:
            module_values(**{name: value})
            try:
                await on_broker(broker, broker.manager.send_to_addin(workbook, {"type": "probe"}))
                raised = None
            except TypeError as failure:
                raised = str(failure)
            module_values(**{name: USABLE[name]})
            await round_trip(addin)
            return raised, types_of(addin.received)

    raised, received = asyncio.run(scenario())
    assert raised == error
    assert received == (["ping", "pong"] if error else ["ping", "probe", "pong"])


class StreamingKernel(FakeKernel):
    """Answers a started stream with one value and its final, and a cancel with an output line that
    carries the cancel's request id; one message after the other, in the order they came."""

    def __init__(self, base_url, workbook_id):
        super().__init__(base_url, workbook_id, auto_answer=False)
        self._turn = asyncio.Lock()

    async def on_message(self, message):
        async with self._turn:
            request_id = message.get("request_id")
            if message.get("type") == "execute_streaming_function":
                for result, done in ((1, False), (None, True)):
                    await self.send({"type": "streaming_function_result", "request_id": request_id,
                                     "result": result, "done": done})
            elif message.get("type") == "cancel_streaming_function":
                await self.send({"type": "stdout", "content": request_id})


@pytest.mark.parametrize("name, value, error", LIMIT_VALUES)
def test_a_stream_started_while_a_limit_is_set_ends_at_most_once(
        broker, workbook, broker_log, module_values, name, value, error):
    request_id, marker = "s-" + workbook, "marker-" + workbook
    unsent = ("[BusinessLayer] The request could not be sent to the kernel of workbook %s: %s: stream %s answered "
              "with an error" % (workbook, error, request_id))

    async def scenario():
        addin, kernel = FakeAddin(broker.base_url, workbook), StreamingKernel(broker.base_url, workbook)
        async with connected_in_order(addin, kernel):
            module_values(**{name: value})
            await addin.send(stream(request_id))
            if error:
                await broker_log.wait_for(unsent, logging.WARNING)
            else:
                await addin.wait_for("streaming_function_result", lambda m: m["request_id"] == request_id
                                     and m["done"])
            module_values(**{name: USABLE[name]})
            # The cancel reaches the kernel after the stream's start, if that went out; the kernel's answer
            # to it reaches the add-in after whatever the kernel sent for the stream.
            await addin.send({"type": "cancel_streaming_function", "request_id": marker})
            await addin.wait_for("stdout", lambda m: m.get("content") == marker)
            # A stream still on record would be ended by the kernel's leaving.
            await kernel.close()
            await addin.wait_for("kernel_disconnected")
            await round_trip(addin)
            running = await call_on_broker(broker, lambda: dict(broker.manager._running_streams.get(workbook, {})))
            return (addin.messages_of("streaming_function_result", lambda m: m.get("request_id") == request_id),
                    kernel.messages_of("execute_streaming_function"), running)

    received, started, running = asyncio.run(scenario())
    finals = [m for m in received if m.get("done")]
    assert len(finals) <= 1 and received[-1:] == finals
    if error:
        assert started == []  # refused before it went anywhere
    else:
        assert received == [{"type": "streaming_function_result", "request_id": request_id, "result": 1,
                             "done": False},
                            {"type": "streaming_function_result", "request_id": request_id, "result": None,
                             "done": True}]
    assert running == {}


LOST = re.compile(r"\[BusinessLayer\] Failed to send (\d+) results? to add-in (\S+); they are lost: (.*)")


def lost_results(broker_log, workbook):
    """(count, reason) of each "they are lost" line about the workbook's add-in."""
    found = [LOST.fullmatch(line) for line in broker_log.lines(logging.ERROR)]
    return [(int(match.group(1)), match.group(3)) for match in found if match and match.group(2) == workbook]


@pytest.mark.parametrize("name, value, error", LIMIT_VALUES)
def test_a_batch_of_results_is_reported_lost_only_when_it_did_not_arrive(
        broker, workbook, broker_log, module_values, name, value, error):
    request_ids = ["%s-call-%d" % (workbook, n) for n in range(5)]

    async def scenario():
        addin, kernel = FakeAddin(broker.base_url, workbook), FakeKernel(broker.base_url, workbook, auto_answer=False)
        async with connected_in_order(addin, kernel):
            for request_id in request_ids:
                await addin.send(call(request_id=request_id))
            await kernel.wait_for_count("custom_function_call", len(request_ids))
            module_values(**{name: value})
            await kernel.send({"type": "batch", "messages": [
                {"type": "execution_result", "request_id": request_id, "result": n, "logs": ""}
                for n, request_id in enumerate(request_ids)]})
            if error:
                await wait_until(lambda: sum(count for count, _ in lost_results(broker_log, workbook))
                                 >= len(request_ids), "every result to be reported lost")
            else:
                await wait_results(addin, request_ids)
            module_values(**{name: USABLE[name]})
            await round_trip(addin)
            return [result["request_id"] for result in results_at(addin)]

    arrived = asyncio.run(scenario())
    lost = lost_results(broker_log, workbook)
    assert sorted(arrived) == ([] if error else sorted(request_ids))
    assert sum(count for count, _ in lost) == len(request_ids) - len(arrived)
    assert all(reason == error for _, reason in lost)
    assert not broker_log.with_text("could not be encoded")
