"""The road of a spreadsheet function call from the add-in to the kernel and back, through the real host."""

from __future__ import annotations

import asyncio
import logging
import uuid

import pytest

from support import FakeAddin, FakeKernel
from support.calls import call, count_results, pending_calls, results_at, wait_results
from support.ids import new_id
from support.peers import connected_in_order

# These tests drive the module cache and the kernel themselves; the connect-time work would ask
# the add-in for its whole state and push modules to the kernel under them.
pytestmark = pytest.mark.usefixtures("quiet_connections")

UUID_TEXT_LENGTH = 36


def peers(broker, workbook, auto_answer=True):
    return FakeAddin(broker.base_url, workbook), FakeKernel(broker.base_url, workbook, auto_answer=auto_answer)


def test_a_call_reaches_the_kernel_and_its_result_the_addin(broker, workbook, broker_log):
    request = call(args=[21, "x", None], request_id="r-" + workbook)

    async def scenario():
        addin, kernel = peers(broker, workbook)
        kernel.answer_calls(result=lambda args: args[0] * 2, logs="printed\n")
        async with connected_in_order(addin, kernel):
            await addin.send(request)
            sent = await kernel.wait_for("custom_function_call")
            result = (await wait_results(addin, [request["request_id"]]))[request["request_id"]]
            return sent, result

    sent, result = asyncio.run(scenario())
    assert list(sent.items()) == [("type", "custom_function_call"), ("module_name", "calc"),
                                  ("function_name", "double"), ("args", [21, "x", None]),
                                  ("request_id", request["request_id"]), ("workbook_id", workbook)]
    assert list(result.items()) == [("type", "function_execution_result"), ("request_id", request["request_id"]),
                                    ("status", "success"), ("result", 42), ("logs", "printed\n")]
    assert request["request_id"] not in pending_calls(broker)
    assert "[TIMING] Forwarded to kernel: type=custom_function_call, request_id=" + request["request_id"] \
        in broker_log.lines(logging.DEBUG)


def test_a_call_without_request_id_is_tracked_under_a_new_uuid(broker, workbook):
    async def scenario():
        addin, kernel = peers(broker, workbook, auto_answer=False)
        async with connected_in_order(addin, kernel):
            request = call()
            del request["request_id"]
            await addin.send(request)
            sent = await kernel.wait_for("custom_function_call")
            return sent, pending_calls(broker)

    sent, pending = asyncio.run(scenario())
    request_id = sent["request_id"]
    assert len(request_id) == UUID_TEXT_LENGTH and str(uuid.UUID(request_id)) == request_id
    assert pending[request_id] == workbook


def test_an_event_reaches_the_kernel_untracked_and_its_report_is_relayed(broker, workbook):
    event = {"type": "event_execution", "module_name": "events", "function_name": "on_change", "args": {"a": 1},
             "request_id": "ev-" + workbook, "object_name": "Sheet1"}

    async def scenario():
        addin, kernel = peers(broker, workbook, auto_answer=False)
        async with connected_in_order(addin, kernel):
            await addin.send(event)
            sent = await kernel.wait_for("event_execution")
            pending = pending_calls(broker)
            report = {"type": "event_execution_result", "request_id": event["request_id"], "success": True}
            await kernel.send(report)
            relayed = await addin.wait_for("event_execution_result")
            return sent, pending, relayed

    sent, pending, relayed = asyncio.run(scenario())
    assert list(sent.items()) == [("type", "event_execution"), ("module_name", "events"),
                                  ("function_name", "on_change"), ("args", {"a": 1}),
                                  ("request_id", event["request_id"]), ("workbook_id", workbook),
                                  ("object_name", "Sheet1"), ("event_type", ""), ("object_type", "")]
    assert event["request_id"] not in pending
    assert relayed == {"type": "event_execution_result", "request_id": event["request_id"], "success": True}


LONG_NAME = "a" * 257

REFUSALS = [
    # (module name, function name, error text); None leaves the key out
    (None, "f", "function_execution/event_execution missing module_name"),
    ("", "f", "function_execution/event_execution missing module_name"),
    (None, None, "function_execution/event_execution missing module_name"),
    ("calc", None, "function_execution/event_execution missing function_name"),
    ("bad..name", None, "function_execution/event_execution missing function_name"),
    ("bad..name", "f", "Invalid module name 'bad..name': Name contains empty parts"),
    ("pkg.class", "f", "Invalid module name 'pkg.class': Python keyword not allowed: class"),
    ("calc", "9lives", "Invalid function name '9lives': Invalid identifier: 9lives"),
    (LONG_NAME, "f", "Invalid module name '%s': Name too long (max 256 characters)" % LONG_NAME),
]


@pytest.mark.parametrize("module_name, function_name, error", REFUSALS)
@pytest.mark.parametrize("message_type", ["function_execution", "event_execution"])
def test_a_call_that_fails_its_checks_is_answered_at_once_and_goes_nowhere(
        broker, workbook, broker_log, module_name, function_name, error, message_type):
    request = call(module_name, function_name, request_id="bad-" + workbook, type=message_type)
    if module_name is None:
        request.pop("module_name", None)
    if function_name is None:
        request.pop("function_name", None)
    broker.call(broker.manager.save_module, workbook, "calc", "def f(): pass")

    async def scenario():
        addin, kernel = peers(broker, workbook)
        async with connected_in_order(addin, kernel):
            await addin.send(request)
            answer = await addin.wait_for("execution_error")
            if message_type == "function_execution":
                await wait_results(addin, [request["request_id"]])
            # A good call after it: the kernel's first message shows nothing came before.
            marker = call("calc", "f")
            await addin.send(marker)
            await wait_results(addin, [marker["request_id"]])
            return answer, list(kernel.received), results_at(addin)

    answer, at_kernel, results = asyncio.run(scenario())
    assert list(answer.items()) == [
        ("type", "execution_error"), ("success", False), ("error", {"type": "ValidationError", "message": error}),
        ("request_id", request["request_id"]), ("workbook_id", workbook),
        ("module_name", request.get("module_name", "")), ("function_name", request.get("function_name", ""))]
    calls = [m for m in at_kernel if m.get("type") in ("custom_function_call", "event_execution")]
    assert [m["request_id"] for m in calls] == [results[-1]["request_id"]]
    mine = [r for r in results if r["request_id"] == request["request_id"]]
    if message_type == "function_execution":
        assert mine == [{"type": "function_execution_result", "request_id": request["request_id"],
                         "success": False, "error": {"type": "ValidationError", "message": error}}]
    else:
        assert mine == []
    assert error in broker_log.warnings()


@pytest.mark.parametrize("module_name, function_name", [("a" * 256, "f"), ("pkg.sub_1", "helpers.twice")])
def test_names_at_the_limits_pass(broker, workbook, module_name, function_name):
    async def scenario():
        addin, kernel = peers(broker, workbook)
        async with connected_in_order(addin, kernel):
            request = call(module_name, function_name)
            await addin.send(request)
            sent = await kernel.wait_for("custom_function_call")
            return sent, addin.messages_of("execution_error")

    sent, errors = asyncio.run(scenario())
    assert (sent["module_name"], sent["function_name"]) == (module_name, function_name)
    assert errors == []


def test_failed_checks_leave_no_pending_call_and_run_no_code_sync(broker, workbook):
    broker.call(broker.manager.save_module, workbook, "calc", "X = 1")

    async def scenario():
        addin, kernel = peers(broker, workbook)
        async with connected_in_order(addin, kernel):
            await addin.send(call("calc", "1x", request_id="r-" + workbook))
            await wait_results(addin, ["r-" + workbook])
            return pending_calls(broker), broker.call(lambda: workbook in broker.manager._synced_hashes)

    pending, synced = asyncio.run(scenario())
    assert "r-" + workbook not in pending
    assert synced is False


@pytest.mark.parametrize("request_id", ["", None, 0, [1, 2], {"a": 1}])
def test_a_call_whose_request_id_cannot_key_its_answer_is_refused(broker, workbook, broker_log, request_id):
    async def scenario():
        addin, kernel = peers(broker, workbook)
        async with connected_in_order(addin, kernel):
            await addin.send({"type": "function_execution", "module_name": "calc", "function_name": "f",
                              "args": [], "request_id": request_id})
            answer = await addin.wait_for("execution_error")
            result = await addin.wait_for("function_execution_result")
            marker = call("calc", "f")
            await addin.send(marker)
            await wait_results(addin, [marker["request_id"]])
            return answer, result, kernel.messages_of("custom_function_call")

    answer, result, calls = asyncio.run(scenario())
    assert answer["request_id"] == request_id and answer["error"]["type"] == "ValidationError"
    assert "request_id" in answer["error"]["message"]
    assert result == {"type": "function_execution_result", "request_id": request_id, "success": False,
                      "error": answer["error"]}
    assert len(calls) == 1  # only the marker
    assert answer["error"]["message"] in broker_log.warnings()


def test_a_name_that_is_not_text_is_answered_then_ends_the_handler_with_a_type_error(broker, workbook):
    async def scenario():
        addin, kernel = peers(broker, workbook)
        async with connected_in_order(addin, kernel):
            request = {"type": "function_execution", "module_name": 5, "function_name": "f", "request_id": "r5"}

            async def run():
                return await broker.quastor.handle_function_event_execution(workbook, request)

            try:
                broker.run(run())
            except TypeError as error:
                raised = str(error)
            else:
                raised = None
            await wait_results(addin, ["r5"])
            return raised, addin.messages_of("execution_error"), kernel.messages_of("custom_function_call")

    raised, errors, calls = asyncio.run(scenario())
    assert raised == "validate_python_identifier() argument 'name' must be str, not int"
    assert errors[0]["error"]["message"] == "Invalid module name '5': " + raised
    assert calls == []


def test_a_call_for_a_workbook_without_kernel_gets_a_failed_result(broker, workbook, broker_log):
    async def scenario():
        async with connected_in_order(FakeAddin(broker.base_url, workbook)) as addin:
            request = call(request_id="r-" + workbook)
            await addin.send(request)
            result = (await wait_results(addin, [request["request_id"]]))[request["request_id"]]
            return result, pending_calls(broker)

    result, pending = asyncio.run(scenario())
    assert result == {"type": "function_execution_result", "request_id": "r-" + workbook, "status": "error",
                      "error": {"type": "KernelUnavailable",
                                "message": "The kernel of workbook %s is not connected" % workbook},
                      "logs": ""}
    assert "r-" + workbook not in pending
    assert any("is not connected: function call calc.double" in line for line in broker_log.warnings())


def test_an_event_for_a_workbook_without_kernel_is_dropped_without_answer(broker, workbook):
    async def scenario():
        async with connected_in_order(FakeAddin(broker.base_url, workbook)) as addin:
            await addin.send({"type": "event_execution", "module_name": "m", "function_name": "f",
                              "request_id": "ev"})
            marker = call(request_id="marker-" + workbook)
            await addin.send(marker)
            await wait_results(addin, [marker["request_id"]])
            return [m.get("type") for m in addin.received]

    types = asyncio.run(scenario())
    assert types == ["ping", "function_execution_result"]


def test_calls_pending_when_the_kernel_leaves_are_answered_once_with_an_error(broker, workbook, broker_log):
    request_ids = [new_id("req") for _ in range(3)]

    async def scenario():
        async with connected_in_order(FakeAddin(broker.base_url, workbook)) as addin:
            async with connected_in_order(FakeKernel(broker.base_url, workbook, auto_answer=False)) as kernel:
                for request_id in request_ids:
                    await addin.send(call(request_id=request_id))
                await kernel.wait_for_count("custom_function_call", 3)
            failed = await wait_results(addin, request_ids)
            assert not set(request_ids) & set(pending_calls(broker))
            # The workbook's next kernel answers a new call; nothing more comes for the old ones.
            async with connected_in_order(FakeKernel(broker.base_url, workbook)):
                later = call()
                await addin.send(later)
                await wait_results(addin, [later["request_id"]])
            return failed, [count_results(addin, request_id) for request_id in request_ids]

    failed, counts = asyncio.run(scenario())
    assert counts == [1, 1, 1]
    for request_id in request_ids:
        assert failed[request_id]["status"] == "error"
        assert failed[request_id]["error"] == {
            "type": "KernelUnavailable",
            "message": "The kernel of workbook %s disconnected before answering the call" % workbook}
    assert ("[BusinessLayer] Answered 3 pending function call(s) of workbook %s with an error: "
            "its kernel disconnected before answering the call" % workbook) in broker_log.warnings()


def test_a_burst_of_calls_is_answered_exactly_once_each_in_few_messages(broker, workbook):
    request_ids = [new_id("req") for _ in range(300)]

    async def scenario():
        addin, kernel = peers(broker, workbook)
        kernel.answer_calls(result=lambda args: args[0])
        async with connected_in_order(addin, kernel):
            for n, request_id in enumerate(request_ids):
                await addin.send(call(args=[n], request_id=request_id))
            answers = await wait_results(addin, request_ids)
            later = call()
            await addin.send(later)
            await wait_results(addin, [later["request_id"]])
            deliveries = [m for m in addin.received if m.get("type") in ("function_execution_result",
                                                                          "batch_results")]
            return answers, [count_results(addin, r) for r in request_ids], len(deliveries)

    answers, counts, deliveries = asyncio.run(scenario())
    assert counts == [1] * len(request_ids)
    assert [answers[r]["result"] for r in request_ids] == list(range(len(request_ids)))
    assert deliveries < len(request_ids)  # results that arrive together travel together
    assert not set(request_ids) & set(pending_calls(broker))


def test_a_call_runs_after_the_changed_modules_reach_the_kernel(broker, workbook):
    broker.call(broker.manager.save_module, workbook, "calc", "def double(x):\n    return 2 * x\n")
    broker.call(broker.manager.save_module, workbook, "other", "Y = 2")

    async def scenario():
        addin, kernel = peers(broker, workbook)
        async with connected_in_order(addin, kernel):
            first = call()
            await addin.send(first)
            await wait_results(addin, [first["request_id"]])
            broker.call(broker.manager.save_module, workbook, "other", "Y = 3")
            second = call()
            await addin.send(second)
            await wait_results(addin, [second["request_id"]])
            return [(m["type"], m.get("module_name"), m.get("code")) for m in kernel.received
                    if m["type"] != "ping"]

    seen = asyncio.run(scenario())
    assert seen == [("update_module", "calc", "def double(x):\n    return 2 * x\n"),
                    ("update_module", "other", "Y = 2"),
                    ("custom_function_call", "calc", None),
                    ("update_module", "other", "Y = 3"),
                    ("custom_function_call", "calc", None)]


def test_pending_entry_names_the_workbook_that_recorded_the_call_last(broker, workbook):
    other = workbook + "-b"

    async def scenario():
        first = FakeAddin(broker.base_url, workbook), FakeKernel(broker.base_url, workbook, auto_answer=False)
        second = FakeAddin(broker.base_url, other), FakeKernel(broker.base_url, other, auto_answer=False)
        async with connected_in_order(*first, *second):
            await first[0].send(call(request_id="shared-" + workbook))
            await first[1].wait_for("custom_function_call")
            await second[0].send(call(request_id="shared-" + workbook))
            await second[1].wait_for("custom_function_call")
            return pending_calls(broker)["shared-" + workbook]

    assert asyncio.run(scenario()) == other


class BrokenKernelSocket:
    """A kernel connection whose writes fail, registered straight in the manager."""

    async def accept(self):
        pass

    async def send_json(self, message):
        raise RuntimeError("kernel socket broke")


def test_a_call_that_cannot_be_written_to_the_kernel_is_answered_once_with_the_reason(broker, workbook):
    broker.run(broker.manager.connect("kernel", workbook, BrokenKernelSocket(), "", None))
    try:
        async def scenario():
            async with connected_in_order(FakeAddin(broker.base_url, workbook)) as addin:
                request = call(request_id="r-" + workbook)
                await addin.send(request)
                failed = (await wait_results(addin, [request["request_id"]]))[request["request_id"]]
                later = call(request_id="later-" + workbook)
                await addin.send(later)
                await wait_results(addin, [later["request_id"]])
                return failed, count_results(addin, request["request_id"]), pending_calls(broker)

        failed, count, pending = asyncio.run(scenario())
    finally:
        broker.call(broker.manager.disconnect, "kernel", workbook)
    assert failed["status"] == "error" and failed["error"] == {
        "type": "KernelUnavailable",
        "message": "The call could not be sent to the kernel of workbook %s: kernel socket broke" % workbook}
    assert count == 1
    assert "r-" + workbook not in pending and "later-" + workbook not in pending
