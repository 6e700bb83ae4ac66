"""Published functions: stored per workbook, sent to the add-in with their parameters, shown to the IDEs."""

from __future__ import annotations

import asyncio
import logging

import pytest

from support import peers
from support.messages import for_workbook

pytestmark = pytest.mark.usefixtures("quiet_connections")

SOURCE = """
def total(values, factor=2, *, scale=1):
    return sum(values) * factor

class Helper:
    def method(self, x: int):
        return x
"""

SKIP_WARNING = "Skipping function with missing module_name or function_name: "


def entry(module, function, excel="", **extra):
    return {"module_name": module, "function_name": function, "excel_name": excel, **extra}


def test_update_stores_the_list_and_pushes_it_to_addin_and_ides(broker, manager, on_broker, workbook, broker_log):
    broker.call(manager.save_module, workbook, "calc", SOURCE)
    broker.call(manager.save_module, workbook, "broken", "def total(:\n")
    functions = [
        entry("calc", "total", "TOTAL", dimension="Array", streaming=True, note="kept for the IDE"),
        entry("calc", "method", "METHOD"),
        entry("not_cached", "f", "F"),
        entry("broken", "total", "BROKEN"),
        entry("", "f", "EMPTY_MODULE"),
        {"module_name": "calc", "excel_name": "NO_FUNCTION"},
    ]

    async def scenario():
        async with peers.addin(broker, workbook) as addin, peers.ide(broker) as ide:
            await on_broker(manager.handle_update_published_functions(workbook, functions))
            pushed = await addin.wait_for("sync_custom_functions")
            state = await ide.wait_for("published_functions_state", for_workbook(workbook))
            return pushed, state

    pushed, state = asyncio.run(scenario())
    assert manager.published_functions[workbook] is functions
    assert list(pushed) == ["type", "functions"]
    assert pushed["functions"] == [
        {"module": "calc", "function": "total", "excel_name": "TOTAL",
         "parameters": [{"name": "values", "type": "any"}, {"name": "factor", "type": "any"}],
         "dimension": "Array", "streaming": True},
        {"module": "calc", "function": "method", "excel_name": "METHOD",
         "parameters": [{"name": "x", "type": "any"}], "dimension": "Scalar", "streaming": False},
        {"module": "not_cached", "function": "f", "excel_name": "F", "parameters": [],
         "dimension": "Scalar", "streaming": False},
        {"module": "broken", "function": "total", "excel_name": "BROKEN", "parameters": [],
         "dimension": "Scalar", "streaming": False},
    ]
    assert all(list(r) == ["module", "function", "excel_name", "parameters", "dimension", "streaming"]
               for r in pushed["functions"])
    assert state == {"type": "published_functions_state", "workbook_id": workbook, "functions": functions}
    warnings = broker_log.warnings()
    assert SKIP_WARNING + str(functions[4]) in warnings
    assert SKIP_WARNING + str(functions[5]) in warnings
    assert sum(w.startswith("Syntax error in code when extracting parameters for 'total'") for w in warnings) == 1
    assert "Updating published functions for workbook: %s, count: 6" % workbook in broker_log.lines(logging.INFO)


@pytest.mark.parametrize(
    "bad",
    [
        entry(5, "f", "F"),
        entry("calc", ["total"], "F"),
        entry("calc", True, "F"),
        "not a map",
        None,
    ],
    ids=["module-number", "function-list", "function-true", "text-entry", "null-entry"],
)
def test_entries_that_cannot_be_registered_are_skipped_and_the_ides_still_get_the_list(broker, manager, on_broker, workbook, broker_log, bad):
    broker.call(manager.save_module, workbook, "calc", SOURCE)
    functions = [bad, entry("calc", "total", "TOTAL")]

    async def scenario():
        async with peers.addin(broker, workbook) as addin, peers.ide(broker) as ide:
            await on_broker(manager.handle_update_published_functions(workbook, functions))
            pushed = await addin.wait_for("sync_custom_functions")
            state = await ide.wait_for("published_functions_state", for_workbook(workbook))
            return pushed, state

    pushed, state = asyncio.run(scenario())
    assert [r["function"] for r in pushed["functions"]] == ["total"]
    assert state["functions"] == functions
    assert SKIP_WARNING + str(bad) in broker_log.warnings()


def test_update_with_an_empty_list(broker, manager, on_broker, workbook):
    broker.call(manager.published_functions.__setitem__, workbook, [entry("calc", "old", "OLD")])

    async def scenario():
        async with peers.addin(broker, workbook) as addin, peers.ide(broker) as ide:
            await on_broker(manager.handle_update_published_functions(workbook, []))
            pushed = await addin.wait_for("sync_custom_functions")
            state = await ide.wait_for("published_functions_state", for_workbook(workbook))
            return pushed, state

    pushed, state = asyncio.run(scenario())
    assert manager.published_functions[workbook] == []
    # An empty list given to the add-in push falls back to the stored one, which is now empty.
    assert pushed == {"type": "sync_custom_functions", "functions": []}
    assert state["functions"] == []


@pytest.mark.parametrize("functions", [None, []], ids=["none", "empty"])
def test_addin_push_without_a_list_sends_the_stored_one(broker, manager, on_broker, workbook, functions):
    broker.call(manager.save_module, workbook, "calc", SOURCE)
    broker.call(manager.published_functions.__setitem__, workbook, [entry("calc", "total", "TOTAL")])

    async def scenario():
        async with peers.addin(broker, workbook) as addin:
            await on_broker(manager._push_custom_functions_to_addin(workbook, functions))
            return await addin.wait_for("sync_custom_functions")

    pushed = asyncio.run(scenario())
    assert [(r["function"], [p["name"] for p in r["parameters"]]) for r in pushed["functions"]] == [
        ("total", ["values", "factor"])
    ]


def test_addin_push_without_any_stored_list_sends_an_empty_one(broker, manager, on_broker, workbook):
    async def scenario():
        async with peers.addin(broker, workbook) as addin:
            await on_broker(manager._push_custom_functions_to_addin(workbook))
            return await addin.wait_for("sync_custom_functions")

    assert asyncio.run(scenario()) == {"type": "sync_custom_functions", "functions": []}


def test_absent_addin_gets_nothing_and_the_ides_still_get_the_list(broker, manager, on_broker, workbook, broker_log):
    functions = [entry("calc", "total", "TOTAL")]

    async def scenario():
        async with peers.ide(broker) as ide:
            await on_broker(manager.handle_update_published_functions(workbook, functions))
            return await ide.wait_for("published_functions_state", for_workbook(workbook))

    assert asyncio.run(scenario())["functions"] == functions
    assert "Pushed custom functions to Add-in for: " + workbook in broker_log.lines(logging.DEBUG)


class RecordingSocket:
    def __init__(self, fail=False):
        self.sent = []
        self.fail = fail

    async def send_json(self, message):
        if self.fail:
            raise RuntimeError("socket is closed")
        self.sent.append(message)


def test_state_push_to_one_socket_reaches_only_that_socket(broker, manager, on_broker, workbook, broker_log):
    stored = [entry("calc", "total", "TOTAL")]
    broker.call(manager.published_functions.__setitem__, workbook, stored)
    socket = RecordingSocket()

    async def scenario():
        async with peers.ide(broker) as ide:
            await on_broker(manager._push_published_functions_state(workbook, None, socket))
            # A broadcast after it: the IDE's first state message for the workbook must be this one.
            await on_broker(manager._push_published_functions_state(workbook, []))
            return await ide.wait_for("published_functions_state", for_workbook(workbook))

    first_for_ide = asyncio.run(scenario())
    assert socket.sent == [{"type": "published_functions_state", "workbook_id": workbook, "functions": stored}]
    assert socket.sent[0]["functions"] is stored
    assert first_for_ide["functions"] == []
    assert "Pushed published functions state to IDE websocket for: " + workbook in broker_log.lines(logging.DEBUG)


def test_state_push_to_a_failing_socket_is_logged_not_raised(broker, manager, workbook, broker_log):
    broker.run(manager._push_published_functions_state(workbook, [], RecordingSocket(fail=True)))
    assert "Error pushing published functions state: socket is closed" in broker_log.lines(logging.ERROR)


@pytest.mark.parametrize(
    "func, valid",
    [
        ({"module_name": "m", "function_name": "f", "excel_name": "F"}, True),
        ({"module_name": None, "function_name": "", "excel_name": None, "dimension": "x"}, True),
        ({"module_name": "m", "function_name": "f"}, False),
        ({"function_name": "f", "excel_name": "F"}, False),
        ({}, False),
    ],
)
def test_validate_function_entry(manager, func, valid):
    assert manager._validate_function_entry(func) is valid


@pytest.mark.parametrize(
    "call, argument",
    [
        (lambda m, wb: m._validate_function_entry(["module_name"]), "func"),
        (lambda m, wb: m._push_published_functions_state(wb, ("x",)).send(None), "functions"),
        (lambda m, wb: m.handle_update_published_functions(wb, None).send(None), "functions"),
        (lambda m, wb: m._push_custom_functions_to_addin(7).send(None), "workbook_id"),
    ],
)
def test_arguments_of_the_wrong_type_are_refused(manager, workbook, call, argument):
    with pytest.raises(TypeError, match="argument '%s'" % argument):
        call(manager, workbook)
