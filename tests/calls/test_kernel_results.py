"""The kernel's reports of the calls it ran, and its requests for a module's code, through the real host."""

from __future__ import annotations

import asyncio
import logging

import pytest

from support import FakeAddin, FakeIde, FakeKernel
from support.calls import call, count_results, pending_calls, wait_results
from support.peers import connected_in_order

# These tests drive the module cache and the kernel themselves; the connect-time work would ask
# the add-in for its whole state and push modules to the kernel under them.
pytestmark = pytest.mark.usefixtures("quiet_connections")


def trio(broker, workbook):
    return (FakeAddin(broker.base_url, workbook), FakeKernel(broker.base_url, workbook, auto_answer=False),
            FakeIde(broker.base_url))


async def pending_call(addin, kernel, request_id):
    """Sends a call and waits until the kernel has it, so that it is pending."""
    await addin.send(call(request_id=request_id))
    await kernel.wait_for("custom_function_call", lambda m: m["request_id"] == request_id)


@pytest.mark.parametrize("report, expected", [
    ({"type": "execution_result"},
     {"status": "success", "result": None, "logs": ""}),
    ({"type": "execution_result", "result": {"rows": [[1, 2]]}, "logs": ["a", "b"], "extra": 1},
     {"status": "success", "result": {"rows": [[1, 2]]}, "logs": ["a", "b"]}),
    ({"type": "execution_error"},
     {"status": "error", "error": {"message": "Unknown error"}, "logs": ""}),
    ({"type": "execution_error", "error": "boom", "logs": "out\n"},
     {"status": "error", "error": "boom", "logs": "out\n"}),
])
def test_a_report_of_a_pending_call_becomes_its_result_at_the_addin_only(broker, workbook, broker_log,
                                                                          report, expected):
    request_id = "r-" + workbook

    async def scenario():
        addin, kernel, ide = trio(broker, workbook)
        async with connected_in_order(addin, kernel, ide):
            await pending_call(addin, kernel, request_id)
            await kernel.send(dict(report, request_id=request_id))
            result = (await wait_results(addin, [request_id]))[request_id]
            # A marker through the IDE relay: the result would have reached the IDE before it.
            await kernel.send({"type": "stdout", "content": "marker"})
            await ide.wait_for("stdout")
            return result, [m["type"] for m in ide.received], pending_calls(broker)

    result, at_ide, pending = asyncio.run(scenario())
    assert list(result.items()) == [("type", "function_execution_result"), ("request_id", request_id)] + \
        list(expected.items())
    assert at_ide == ["ping", "stdout"]
    assert request_id not in pending
    assert broker_log.with_text("answered request", logging.WARNING) == []
    queued = "Queued function_execution_result%s for request_id: %s" % (
        " (error)" if report["type"] == "execution_error" else "", request_id)
    assert queued in broker_log.lines(logging.DEBUG)


@pytest.mark.parametrize("report", [
    {"type": "execution_result", "result": 1},                        # no request id: looked up as "N/A"
    {"type": "execution_result", "result": 1, "request_id": ""},
    {"type": "execution_error", "error": "x", "request_id": None},
    {"type": "execution_result", "result": 1, "request_id": ["not", "hashable"]},
    {"type": "execution_error", "error": "x", "request_id": "never-called"},
])
def test_a_report_that_answers_no_pending_call_is_relayed_unchanged(broker, workbook, report):
    async def scenario():
        addin, kernel, ide = trio(broker, workbook)
        async with connected_in_order(addin, kernel, ide):
            await kernel.send(report)
            return await addin.wait_for(report["type"]), await ide.wait_for(report["type"])

    at_addin, at_ide = asyncio.run(scenario())
    assert at_addin == report and at_ide == report


def test_a_second_report_for_an_answered_call_is_relayed(broker, workbook):
    request_id = "r-" + workbook

    async def scenario():
        addin, kernel, ide = trio(broker, workbook)
        async with connected_in_order(addin, kernel, ide):
            await pending_call(addin, kernel, request_id)
            await kernel.send({"type": "execution_result", "request_id": request_id, "result": 1})
            await wait_results(addin, [request_id])
            await kernel.send({"type": "execution_result", "request_id": request_id, "result": 2})
            relayed = await ide.wait_for("execution_result")
            return relayed, count_results(addin, request_id)

    relayed, count = asyncio.run(scenario())
    assert relayed == {"type": "execution_result", "request_id": request_id, "result": 2}
    assert count == 1


@pytest.mark.parametrize("report, expected", [
    ({"type": "execution_result", "result": 7}, {"status": "success", "result": 7}),
    ({"type": "execution_error", "error": "x"}, {"status": "error", "error": "x"}),
])
def test_a_result_goes_to_the_workbook_that_made_the_call_whichever_kernel_reports_it(broker, workbook, broker_log,
                                                                                     report, expected):
    other = workbook + "-b"
    request_id = "r-" + workbook

    async def scenario():
        addin, kernel = FakeAddin(broker.base_url, workbook), FakeKernel(broker.base_url, workbook, auto_answer=False)
        other_addin = FakeAddin(broker.base_url, other)
        other_kernel = FakeKernel(broker.base_url, other, auto_answer=False)
        async with connected_in_order(addin, kernel, other_addin, other_kernel):
            await pending_call(addin, kernel, request_id)
            await other_kernel.send(dict(report, request_id=request_id))
            result = (await wait_results(addin, [request_id]))[request_id]
            return result, [m["type"] for m in other_addin.received]

    result, at_other = asyncio.run(scenario())
    assert {key: result[key] for key in expected} == expected
    assert at_other == ["ping"]
    assert broker_log.with_text("answered request", logging.WARNING) == [
        "[BusinessLayer] The kernel of workbook %s answered request %s of workbook %s; the result goes to the "
        "add-in of workbook %s" % (other, request_id, workbook, workbook)]


def module_sync(module_name, workbook_id=None):
    message = {"type": "request_module_sync", "module_name": module_name}
    if workbook_id is not None:
        message["workbook_id"] = workbook_id
    return message


@pytest.mark.parametrize("cached", ["def f():\n    return 1\n", "", None])
def test_a_module_sync_sends_cached_code_to_the_kernel_or_asks_the_addin(broker, workbook, broker_log, cached):
    if cached is not None:
        broker.call(broker.manager.save_module, workbook, "calc", cached)

    async def scenario():
        addin, kernel, ide = trio(broker, workbook)
        async with connected_in_order(addin, kernel, ide):
            await kernel.send(module_sync("calc"))
            if cached:
                return await kernel.wait_for("update_module"), addin
            return await addin.wait_for("get_module_request"), addin

    got, addin = asyncio.run(scenario())
    info = broker_log.lines(logging.INFO)
    assert "[Server] Kernel requesting module sync: calc for workbook: " + workbook in info
    if cached:
        assert got == {"type": "update_module", "module_name": "calc", "code": cached}
        assert "[Server] Sending cached module calc to kernel" in info
        assert workbook not in broker.call(lambda: dict(broker.manager._synced_hashes))
    else:
        assert got == {"type": "get_module_request", "module_name": "calc", "for_streaming": True}
        assert "[Server] Module calc not in cache, requesting from addin" in info


def test_a_module_sync_for_another_workbook_serves_that_workbook(broker, workbook):
    other = workbook + "-b"
    broker.call(broker.manager.save_module, other, "calc", "X = 1")

    async def scenario():
        kernel = FakeKernel(broker.base_url, workbook, auto_answer=False)
        other_kernel = FakeKernel(broker.base_url, other, auto_answer=False)
        other_addin = FakeAddin(broker.base_url, other)
        async with connected_in_order(kernel, other_kernel, other_addin):
            await kernel.send(module_sync("calc", other))
            await kernel.send(module_sync("missing", other))
            return await other_kernel.wait_for("update_module"), await other_addin.wait_for("get_module_request")

    update, ask = asyncio.run(scenario())
    assert update == {"type": "update_module", "module_name": "calc", "code": "X = 1"}
    assert ask["module_name"] == "missing"


def test_a_module_sync_without_module_name_ends_with_a_type_error_and_sends_nothing(broker, workbook):
    async def run():
        return await broker.quastor.handle_kernel_request_module_sync(workbook, {"type": "request_module_sync"})

    with pytest.raises(TypeError, match="argument 'module_name' must be str, not None"):
        broker.run(run())
