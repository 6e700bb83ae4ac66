"""Callable calls of the add-in ("python_function_call"): handed to the workbook's kernel by callable id."""

from __future__ import annotations

import asyncio
import logging

import pytest

from support import FakeAddin, FakeKernel
from support.handlers import run_handler
from support.messages import types_of
from support.peers import connected_in_order
from support.sockets import BrokenSocket

# These tests check exactly what each peer receives; the connect-time work would ask the add-in
# for its whole state and push it to the IDE and the kernel under them.
pytestmark = pytest.mark.usefixtures("quiet_connections")


def callable_call(callable_id="cb-1", request_id="rq-1", **more):
    """An add-in "python_function_call"; keys given as None are left out."""
    message = {"type": "python_function_call", "callable_id": callable_id, "args": [1, {"k": "v"}],
               "requestId": request_id, **more}
    return {key: value for key, value in message.items() if value is not None}


def error_answer(request_id, text):
    return {"kind": "response", "requestId": request_id, "ok": False, "error": {"message": text}}


async def in_kernel(broker, workbook, message):
    """Sends the call from the add-in; gives what the kernel received for it and what the add-in received."""
    addin, kernel = FakeAddin(broker.base_url, workbook), FakeKernel(broker.base_url, workbook, auto_answer=False)
    async with connected_in_order(addin, kernel):
        await addin.send(message)
        sent = await kernel.wait_for("python_function_call")
        return sent, list(addin.received)


@pytest.mark.parametrize("callable_id", ["cb-1", 42, {"ref": 3}])
def test_a_call_reaches_the_kernel_with_the_workbook_and_its_request_id(broker, workbook, broker_log, callable_id):
    sent, to_addin = asyncio.run(in_kernel(broker, workbook, callable_call(callable_id, "rq-" + workbook)))
    assert list(sent.items()) == [("type", "python_function_call"), ("callable_id", callable_id),
                                  ("args", [1, {"k": "v"}]), ("request_id", "rq-" + workbook),
                                  ("workbook_id", workbook)]
    assert types_of(to_addin) == ["ping"]
    assert ("[Server] Routing python_function_call: callable_id=%s, request_id=rq-%s" % (callable_id, workbook)
            in broker_log.lines(logging.INFO))


@pytest.mark.parametrize("change, expected", [
    ({"args": None}, ("args", None)),
    ({"args": "absent"}, ("args", [])),
    ({"requestId": "absent", "request_id": "snake"}, ("request_id", None)),
], ids=["null args", "no args", "request_id instead of requestId"])
def test_fields_are_read_leniently(broker, workbook, change, expected):
    message = callable_call()
    for key, value in change.items():
        if value == "absent":
            del message[key]
        else:
            message[key] = value
    sent, _ = asyncio.run(in_kernel(broker, workbook, message))
    assert (expected[0], sent[expected[0]]) == expected
    assert set(sent) == {"type", "callable_id", "args", "request_id", "workbook_id"}


@pytest.mark.parametrize("callable_id", [None, "absent", "", 0, False, []],
                         ids=["null", "absent", "empty", "zero", "false", "empty list"])
@pytest.mark.parametrize("request_id", ["rq-7", None], ids=["with requestId", "without requestId"])
def test_a_call_without_callable_id_gets_an_error_answer_without_type(broker, workbook, broker_log, callable_id,
                                                                        request_id):
    message = callable_call(callable_id="placeholder", request_id=request_id)
    if callable_id == "absent":
        del message["callable_id"]
    else:
        message["callable_id"] = callable_id

    async def scenario():
        addin, kernel = FakeAddin(broker.base_url, workbook), FakeKernel(broker.base_url, workbook)
        async with connected_in_order(addin, kernel):
            await addin.send(message)
            answer = await addin.wait_for(None, lambda m: m.get("kind") == "response")
            # A good call after it: the kernel's first call shows that nothing came before.
            await addin.send(callable_call("marker"))
            first = await kernel.wait_for("python_function_call")
            return answer, first

    answer, first = asyncio.run(scenario())
    assert list(answer.items()) == list(error_answer(request_id, "python_function_call missing callable_id").items())
    assert first["callable_id"] == "marker"
    assert broker_log.lines(logging.WARNING) == ["python_function_call missing callable_id"]


def test_a_call_runs_no_code_sync(broker, workbook):
    broker.call(broker.manager.save_module, workbook, "calc", "def f():\n    return 1\n")
    sent, _ = asyncio.run(in_kernel(broker, workbook, callable_call()))
    assert sent["callable_id"] == "cb-1"
    assert broker.call(lambda: broker.manager._synced_hashes.get(workbook)) is None


def test_a_call_for_a_workbook_without_kernel_gets_an_error_answer(broker, workbook, broker_log):
    async def scenario():
        async with connected_in_order(FakeAddin(broker.base_url, workbook)) as addin:
            await addin.send(callable_call(request_id="rq-" + workbook))
            return await addin.wait_for(None, lambda m: m.get("kind") == "response")

    answer = asyncio.run(scenario())
    why = "The kernel of workbook %s is not connected" % workbook
    assert answer == error_answer("rq-" + workbook, why)
    assert broker_log.lines(logging.WARNING) == [
        "[BusinessLayer] %s: python_function_call rq-%s answered with an error" % (why, workbook)]


def test_a_call_that_cannot_be_written_to_the_kernel_is_answered_with_the_reason(broker, workbook):
    broker.run(broker.manager.connect("kernel", workbook, BrokenSocket(), "", None))
    try:
        async def scenario():
            async with connected_in_order(FakeAddin(broker.base_url, workbook)) as addin:
                raised = run_handler(broker, "handle_python_function_call", workbook, callable_call())
                return raised, await addin.wait_for(None, lambda m: m.get("kind") == "response")

        raised, answer = asyncio.run(scenario())
    finally:
        broker.call(broker.manager.disconnect, "kernel", workbook)
    assert str(raised) == "socket broke"
    assert answer == error_answer(
        "rq-1", "The request could not be sent to the kernel of workbook %s: socket broke" % workbook)


def test_the_handler_refuses_arguments_of_the_wrong_kind(broker, workbook):
    handler = "handle_python_function_call"
    assert str(run_handler(broker, handler, workbook, None)) == \
        "handle_python_function_call() argument 'message' must be dict, not None"
    assert str(run_handler(broker, handler, b"wb", callable_call())) == \
        "handle_python_function_call() argument 'client_id' must be str, not bytes"
