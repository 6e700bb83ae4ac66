"""Streaming function calls of the add-in: checked, the kernel brought up to date, then started in the kernel;
a cancel passed on as is."""

from __future__ import annotations

import asyncio
import logging

import pytest

from support import FakeAddin, FakeKernel
from support.handlers import run_handler
from support.messages import types_of
from support.peers import connected_in_order
from support.sockets import BrokenSocket
from support.waiting import wait_until

from .streams import TICKER, stream

# These tests check exactly what each peer receives; the connect-time work would ask the add-in
# for its whole state and push it to the IDE and the kernel under them.
pytestmark = pytest.mark.usefixtures("quiet_connections")

def peers(broker, workbook):
    return FakeAddin(broker.base_url, workbook), FakeKernel(broker.base_url, workbook, auto_answer=False)


async def cancel_marker(addin, kernel, request_id="marker"):
    """A cancel goes straight to the kernel: once it arrives, whatever came before it has arrived too."""
    await addin.send({"type": "cancel_streaming_function", "request_id": request_id})
    await kernel.wait_for("cancel_streaming_function", lambda m: m.get("request_id") == request_id)


@pytest.mark.parametrize("args", [[1, "x", None], {"named": 1}, None, "absent"])
def test_a_valid_stream_is_started_in_the_kernel_with_exactly_its_five_keys(broker, workbook, broker_log, args):
    request = stream(request_id="s-" + workbook)
    if args == "absent":
        del request["args"]
    else:
        request["args"] = args

    async def scenario():
        addin, kernel = peers(broker, workbook)
        async with connected_in_order(addin, kernel):
            await addin.send(request)
            return await kernel.wait_for("execute_streaming_function")

    sent = asyncio.run(scenario())
    assert list(sent.items()) == [("type", "execute_streaming_function"), ("request_id", "s-" + workbook),
                                  ("module_name", "ticker"), ("function_name", "count"),
                                  ("args", [] if args == "absent" else args)]
    assert ("[TIMING] Forwarded to kernel: type=streaming_function_execution, request_id=s-" + workbook
            in broker_log.lines(logging.DEBUG))


def test_changed_modules_reach_the_kernel_before_the_stream(broker, workbook):
    broker.call(broker.manager.save_module, workbook, "ticker", TICKER)
    broker.call(broker.manager.save_module, workbook, "helpers", "X = 1\n")

    async def scenario():
        addin, kernel = peers(broker, workbook)
        async with connected_in_order(addin, kernel):
            await addin.send(stream())
            await kernel.wait_for("execute_streaming_function")
            await addin.send(stream(request_id="s-2"))
            await kernel.wait_for_count("execute_streaming_function", 2)
            return [(m["type"], m.get("module_name")) for m in kernel.received if m["type"] != "ping"]

    # The second stream finds nothing changed: no module is sent twice.
    assert asyncio.run(scenario()) == [("update_module", "ticker"), ("update_module", "helpers"),
                                       ("execute_streaming_function", "ticker"),
                                       ("execute_streaming_function", "ticker")]


@pytest.mark.parametrize("request_id", [None, "absent", ""], ids=["null", "absent", "empty"])
def test_a_stream_without_request_id_is_only_warned_about(broker, workbook, broker_log, request_id):
    broker.call(broker.manager.save_module, workbook, "ticker", TICKER)
    request = stream(request_id="placeholder")
    if request_id == "absent":
        del request["request_id"]
    else:
        request["request_id"] = request_id

    async def scenario():
        addin, kernel = peers(broker, workbook)
        async with connected_in_order(addin, kernel):
            await addin.send(request)
            await cancel_marker(addin, kernel)
            return types_of(addin.received), types_of(kernel.received)

    to_addin, to_kernel = asyncio.run(scenario())
    assert to_addin == ["ping"]
    # Not even the code sync ran: the cached module was not sent.
    assert to_kernel == ["ping", "cancel_streaming_function"]
    assert broker_log.lines(logging.WARNING) == ["streaming_function_execution missing request_id"]


LONG_NAME = "a" * 257

REFUSALS = [
    # (module name, function name, error text); None leaves the key out
    (None, "count", "streaming_function_execution missing module_name"),
    ("", "count", "streaming_function_execution missing module_name"),
    (None, None, "streaming_function_execution missing module_name"),
    ("ticker", None, "streaming_function_execution missing function_name"),
    ("ticker", "", "streaming_function_execution missing function_name"),
    ("bad..name", None, "streaming_function_execution missing function_name"),
    ("bad..name", "count", "Invalid module name 'bad..name': Name contains empty parts"),
    (".ticker", "count", "Invalid module name '.ticker': Name contains empty parts"),
    ("pkg.class", "count", "Invalid module name 'pkg.class': Python keyword not allowed: class"),
    ("tick-er", "count", "Invalid module name 'tick-er': Invalid identifier: tick-er"),
    ("ticker", "9lives", "Invalid function name '9lives': Invalid identifier: 9lives"),
    ("ticker", "Ticker.lambda", "Invalid function name 'Ticker.lambda': Python keyword not allowed: lambda"),
    (LONG_NAME, "count", "Invalid module name '%s': Name too long (max 256 characters)" % LONG_NAME),
]


@pytest.mark.parametrize("module_name, function_name, error", REFUSALS)
def test_a_stream_that_fails_its_checks_is_ended_with_the_error_and_goes_nowhere(
        broker, workbook, broker_log, module_name, function_name, error):
    broker.call(broker.manager.save_module, workbook, "ticker", TICKER)
    request = stream("bad-" + workbook, module_name, function_name)

    async def scenario():
        addin, kernel = peers(broker, workbook)
        async with connected_in_order(addin, kernel):
            await addin.send(request)
            answer = await addin.wait_for("streaming_function_result")
            await cancel_marker(addin, kernel)
            return answer, types_of(kernel.received)

    answer, to_kernel = asyncio.run(scenario())
    assert list(answer.items()) == [("type", "streaming_function_result"), ("request_id", "bad-" + workbook),
                                    ("error", error), ("done", True)]
    assert to_kernel == ["ping", "cancel_streaming_function"]
    assert broker_log.lines(logging.WARNING) == [error]


@pytest.mark.parametrize("module_name, function_name", [
    ("a" * 256, "count"), ("pkg.sub.ticker", "Ticker.count"), ("_private", "_f9")])
def test_names_at_the_limits_pass(broker, workbook, module_name, function_name):
    async def scenario():
        addin, kernel = peers(broker, workbook)
        async with connected_in_order(addin, kernel):
            await addin.send(stream(module_name=module_name, function_name=function_name))
            return await kernel.wait_for("execute_streaming_function")

    sent = asyncio.run(scenario())
    assert (sent["module_name"], sent["function_name"]) == (module_name, function_name)


def test_a_name_that_is_not_text_is_answered_then_ends_the_handler_with_a_type_error(broker, workbook):
    async def scenario():
        addin, kernel = peers(broker, workbook)
        async with connected_in_order(addin, kernel):
            raised = run_handler(broker, "handle_streaming_function_execution", workbook,
                                 stream("s-5", module_name=5))
            answer = await addin.wait_for("streaming_function_result")
            await cancel_marker(addin, kernel)
            return raised, answer, types_of(kernel.received)

    raised, answer, to_kernel = asyncio.run(scenario())
    assert isinstance(raised, TypeError)
    assert str(raised) == "validate_python_identifier() argument 'name' must be str, not int"
    assert answer == {"type": "streaming_function_result", "request_id": "s-5",
                      "error": "Invalid module name '5': " + str(raised), "done": True}
    assert to_kernel == ["ping", "cancel_streaming_function"]


@pytest.mark.parametrize("request_id", [7, ["a", 1], {"id": 1}], ids=["number", "list", "map"])
def test_a_refused_stream_is_answered_whatever_its_request_id(broker, workbook, request_id):
    async def scenario():
        async with connected_in_order(FakeAddin(broker.base_url, workbook)) as addin:
            await addin.send(stream(request_id, module_name=None))
            return await addin.wait_for("streaming_function_result")

    assert asyncio.run(scenario()) == {"type": "streaming_function_result", "request_id": request_id,
                                       "error": "streaming_function_execution missing module_name", "done": True}


def test_a_stream_for_a_workbook_without_kernel_is_ended_with_an_error(broker, workbook, broker_log):
    async def scenario():
        async with connected_in_order(FakeAddin(broker.base_url, workbook)) as addin:
            await addin.send(stream("s-" + workbook))
            return await addin.wait_for("streaming_function_result")

    answer = asyncio.run(scenario())
    why = "The kernel of workbook %s is not connected" % workbook
    assert answer == {"type": "streaming_function_result", "request_id": "s-" + workbook, "error": why,
                      "done": True}
    assert broker_log.lines(logging.WARNING) == [
        "[BusinessLayer] %s: stream s-%s answered with an error" % (why, workbook)]


def test_a_stream_that_cannot_be_written_to_the_kernel_is_ended_with_the_reason(broker, workbook):
    broker.run(broker.manager.connect("kernel", workbook, BrokenSocket(), "", None))
    try:
        async def scenario():
            async with connected_in_order(FakeAddin(broker.base_url, workbook)) as addin:
                raised = run_handler(broker, "handle_streaming_function_execution", workbook, stream("s-b"))
                return raised, await addin.wait_for("streaming_function_result")

        raised, answer = asyncio.run(scenario())
    finally:
        broker.call(broker.manager.disconnect, "kernel", workbook)
    assert str(raised) == "socket broke"
    assert answer == {"type": "streaming_function_result", "request_id": "s-b", "done": True,
                      "error": "The request could not be sent to the kernel of workbook %s: socket broke" % workbook}


def test_the_error_answer_operation_refuses_arguments_that_are_not_text(broker, workbook):
    async def scenario():
        async with connected_in_order(FakeAddin(broker.base_url, workbook)) as addin:
            async def send(*arguments):
                await broker.quastor._send_streaming_error(*arguments)

            broker.run(send(workbook, "s-e", "it failed"))
            answer = await addin.wait_for("streaming_function_result")
            refusals = []
            for arguments in [(workbook, 7, "it failed"), (None, "s-e", "x"), (workbook, "s-e", b"x")]:
                try:
                    broker.run(send(*arguments))
                except TypeError as error:
                    refusals.append(str(error))
            return answer, refusals

    answer, refusals = asyncio.run(scenario())
    assert list(answer.items()) == [("type", "streaming_function_result"), ("request_id", "s-e"),
                                    ("error", "it failed"), ("done", True)]
    assert refusals == ["_send_streaming_error() argument 'request_id' must be str, not int",
                        "_send_streaming_error() argument 'client_id' must be str, not None",
                        "_send_streaming_error() argument 'error_msg' must be str, not bytes"]


@pytest.mark.parametrize("request_id", ["s-9", None, "absent"])
def test_a_cancel_is_passed_to_the_kernel_as_is(broker, workbook, request_id):
    message = {"type": "cancel_streaming_function", "request_id": request_id, "extra": 1}
    if request_id == "absent":
        del message["request_id"]

    async def scenario():
        addin, kernel = peers(broker, workbook)
        async with connected_in_order(addin, kernel):
            await addin.send(message)
            return await kernel.wait_for("cancel_streaming_function")

    sent = asyncio.run(scenario())
    assert list(sent.items()) == [("type", "cancel_streaming_function"),
                                  ("request_id", None if request_id == "absent" else request_id)]


def test_a_cancel_for_a_workbook_without_kernel_is_dropped(broker, workbook, broker_log):
    async def scenario():
        async with connected_in_order(FakeAddin(broker.base_url, workbook)) as addin:
            await addin.send({"type": "cancel_streaming_function", "request_id": "s-1"})
            # The add-in's next message is handled after it: the cancel ended without a word.
            await addin.send({"type": "ping"})
            await addin.wait_for("pong")
            return types_of(addin.received)

    assert asyncio.run(scenario()) == ["ping", "pong"]
    assert broker_log.lines(logging.WARNING) == []


@pytest.mark.parametrize("handler", ["handle_streaming_function_execution", "handle_cancel_streaming_function"])
def test_the_handlers_refuse_arguments_of_the_wrong_kind(broker, workbook, handler):
    not_a_map = run_handler(broker, handler, workbook, ["streaming_function_execution"])
    not_text = run_handler(broker, handler, 5, stream())
    assert str(not_a_map) == "%s() argument 'message' must be dict, not list" % handler
    assert str(not_text) == "%s() argument 'client_id' must be str, not int" % handler


def test_a_stream_runs_in_the_real_kernel_and_a_cancel_stops_it(broker, workbook, kernels):
    kernels.append(workbook)
    broker.call(broker.manager.save_module, workbook, "ticker", TICKER)

    async def scenario():
        async with connected_in_order(FakeAddin(broker.base_url, workbook)) as addin:
            await addin.send({"type": "spawn_kernel"})
            await wait_until(lambda: broker.call(broker.manager.get_connection, "kernel", workbook),
                             "the workbook's kernel to connect")
            await addin.send(stream("counted"))
            counted = await addin.wait_for_count(
                "streaming_function_result", 4, lambda m: m.get("request_id") == "counted")

            await addin.send(stream("endless", function_name="forever", args=[]))
            await addin.wait_for("streaming_function_result", lambda m: m.get("request_id") == "endless")
            await addin.send({"type": "cancel_streaming_function", "request_id": "endless"})
            last = await addin.wait_for("streaming_function_result",
                                        lambda m: m.get("request_id") == "endless" and m.get("done"))
            return counted, last

    counted, last = asyncio.run(scenario())
    assert [(m.get("result"), m["done"]) for m in counted] == [(0, False), (10, False), (20, False), (None, True)]
    assert last.get("cancelled") is True and "error" not in last
