"""Every stream started through the broker ends with exactly one final message at the add-in: the kernel's own,
or an error one that says why when the kernel leaves first."""

from __future__ import annotations

import asyncio
import logging
import os
import signal
import subprocess
import sys

import pytest

from support import FakeAddin, FakeKernel
from support.peers import connected_in_order
from support.waiting import wait_until

from .streams import TICKER, stream

# These tests check exactly what each peer receives; the connect-time work would ask the add-in
# for its whole state and push it to the IDE and the kernel under them.
pytestmark = pytest.mark.usefixtures("quiet_connections")


def for_stream(request_id):
    return lambda message: message.get("request_id") == request_id


def stream_messages(addin, request_id):
    return addin.messages_of("streaming_function_result", for_stream(request_id))


def finals(addin, request_id):
    return [m for m in stream_messages(addin, request_id) if m.get("done")]


def running_streams(broker, workbook):
    return broker.call(lambda: dict(broker.manager._running_streams.get(workbook, {})))


def ended_streams(broker, workbook):
    return broker.call(lambda: dict(broker.manager._ended_streams.get(workbook, {})))


def kernel_of(broker, workbook):
    return broker.call(broker.manager.get_connection, "kernel", workbook)


def kernel_error(workbook, what_happened):
    return "The kernel of workbook %s %s before the stream ended" % (workbook, what_happened)


async def round_trip(addin):
    """The add-in's next message is answered after everything before it was handled."""
    pongs = len(addin.messages_of("pong"))
    await addin.send({"type": "ping"})
    await addin.wait_for_count("pong", pongs + 1)


def test_each_stream_ends_once_by_the_kernel_a_cancel_or_the_kernel_leaving(broker, workbook, broker_log):
    async def scenario():
        addin = FakeAddin(broker.base_url, workbook)
        async with connected_in_order(addin):
            async with connected_in_order(FakeKernel(broker.base_url, workbook, auto_answer=False)) as kernel:
                for request_id in ("finished", "cancelled", "cut-1", "cut-2"):
                    await addin.send(stream(request_id))
                await kernel.wait_for_count("execute_streaming_function", 4)
                recorded = running_streams(broker, workbook)
                await kernel.send({"type": "streaming_function_result", "request_id": "finished", "result": 1,
                                   "done": False})
                await kernel.send({"type": "streaming_function_result", "request_id": "finished", "done": True})
                await addin.wait_for("streaming_function_result", lambda m: m["request_id"] == "finished"
                                     and m["done"])
                await addin.send({"type": "cancel_streaming_function", "request_id": "cancelled"})
                await kernel.wait_for("cancel_streaming_function")
            await addin.wait_for("streaming_function_result", lambda m: m["request_id"] == "cut-2" and m["done"])
            await round_trip(addin)
            return recorded, addin

    recorded, addin = asyncio.run(scenario())
    assert recorded == {"finished": "finished", "cancelled": "cancelled", "cut-1": "cut-1", "cut-2": "cut-2"}
    assert [m.get("result") for m in stream_messages(addin, "finished")] == [1, None]
    assert stream_messages(addin, "cancelled") == []  # the add-in no longer waited for it
    for request_id in ("cut-1", "cut-2"):
        assert stream_messages(addin, request_id) == [
            {"type": "streaming_function_result", "request_id": request_id,
             "error": kernel_error(workbook, "disconnected"), "done": True}]
    assert running_streams(broker, workbook) == {} and ended_streams(broker, workbook) == {}
    assert ("[BusinessLayer] Ended 2 running stream(s) of workbook %s with an error: its kernel disconnected "
            "before the stream ended" % workbook) in broker_log.warnings()


def kill_the_process(broker, workbook, addin):
    """The kernel process dies under the broker: its connection drops."""
    os.kill(broker.call(broker.manager.kernel_processes.get, workbook).pid, signal.SIGKILL)


async def terminate(broker, workbook, addin):
    await addin.send({"type": "terminate_kernel"})


async def kill_and_restart(broker, workbook, addin):
    await addin.send({"type": "kill_kernel"})


@pytest.mark.parametrize("leave, what_happened", [
    (kill_the_process, "disconnected"),
    (terminate, "was terminated"),
    (kill_and_restart, "was killed and restarted"),
], ids=["crash", "terminate", "kill-and-restart"])
def test_a_stream_in_the_real_kernel_cut_by_the_kernel_leaving_ends_once_with_the_reason(
        broker, workbook, kernels, leave, what_happened):
    kernels.append(workbook)
    broker.call(broker.manager.save_module, workbook, "ticker", TICKER)

    async def scenario():
        async with connected_in_order(FakeAddin(broker.base_url, workbook)) as addin:
            await addin.send({"type": "spawn_kernel"})
            old = await wait_until(lambda: kernel_of(broker, workbook), "the workbook's kernel to connect")
            await addin.send(stream("endless", function_name="forever", args=[]))
            await addin.wait_for("streaming_function_result", for_stream("endless"))
            action = leave(broker, workbook, addin)
            if asyncio.iscoroutine(action):
                await action
            await addin.wait_for("streaming_function_result", lambda m: m["request_id"] == "endless"
                                 and m["done"])
            # Whatever the old kernel's connection still delivered has been handled once it has ended.
            await wait_until(lambda: kernel_of(broker, workbook) is not old and not ended_streams(broker, workbook),
                             "the old kernel's connection to end")
            await round_trip(addin)
            return stream_messages(addin, "endless")

    received = asyncio.run(scenario())
    assert received[-1] == {"type": "streaming_function_result", "request_id": "endless",
                            "error": kernel_error(workbook, what_happened), "done": True}
    assert [m for m in received if m.get("done")] == received[-1:]
    assert running_streams(broker, workbook) == {}


@pytest.fixture
def stand_in_kernel_process(broker, workbook):
    """A process filed as the workbook's kernel, so that the broker can terminate or kill it."""
    process = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(120)"], start_new_session=True)
    broker.call(broker.manager.kernel_processes.__setitem__, workbook, process)
    yield process
    broker.call(broker.manager.terminate_kernel, workbook)
    process.kill()
    process.wait()


@pytest.mark.parametrize("how, what_happened", [
    ("terminate_kernel", "was terminated"),
    ("kill_kernel", "was killed and restarted"),
], ids=["terminate", "kill-and-restart"])
def test_what_the_left_kernel_still_sends_for_an_ended_stream_does_not_reach_the_addin(
        broker, workbook, kernels, stand_in_kernel_process, how, what_happened):
    kernels.append(workbook)  # a kill starts the real kernel program in its place

    async def scenario():
        addin, kernel = FakeAddin(broker.base_url, workbook), FakeKernel(broker.base_url, workbook)
        async with connected_in_order(addin, kernel):
            await addin.send(stream("late"))
            await kernel.wait_for("execute_streaming_function")
            await addin.send({"type": how})
            await addin.wait_for("streaming_function_result", lambda m: m["done"])
            ended = ended_streams(broker, workbook)
            # The kernel's connection was still open: what it sends now for the stream is dropped.
            for result in ({"result": 7, "done": False}, {"result": None, "done": True}):
                await kernel.send({"type": "streaming_function_result", "request_id": "late", **result})
            await kernel.send({"type": "streaming_function_result", "request_id": "other", "result": 8,
                               "done": True})
            await addin.wait_for("streaming_function_result", for_stream("other"))
            await kernel.close()
            await wait_until(lambda: not ended_streams(broker, workbook), "the left kernel's connection to end")
            return ended, stream_messages(addin, "late")

    ended, received = asyncio.run(scenario())
    assert ended == {"late": "late"}
    assert received == [{"type": "streaming_function_result", "request_id": "late",
                         "error": kernel_error(workbook, what_happened), "done": True}]


@pytest.mark.parametrize("request_id", [["a", 1], {"id": 1}], ids=["list", "map"])
def test_a_stream_whose_request_id_cannot_be_recorded_is_refused(broker, workbook, broker_log, request_id):
    error = ("streaming_function_execution has an unusable request_id %r: it must be a non-empty, hashable value"
             % (request_id,))

    async def scenario():
        addin, kernel = FakeAddin(broker.base_url, workbook), FakeKernel(broker.base_url, workbook)
        async with connected_in_order(addin, kernel):
            await addin.send(stream(request_id))
            answer = await addin.wait_for("streaming_function_result")
            await addin.send({"type": "cancel_streaming_function", "request_id": "marker"})
            await kernel.wait_for("cancel_streaming_function")
            return answer, [m["type"] for m in kernel.received]

    answer, to_kernel = asyncio.run(scenario())
    assert answer == {"type": "streaming_function_result", "request_id": request_id, "error": error, "done": True}
    assert to_kernel == ["ping", "cancel_streaming_function"]
    assert error in broker_log.lines(logging.WARNING)
