"""The function lists of the add-in: what the conversion makes of their items, and a list the add-in sends
unasked, which becomes the workbook's published functions and is shown in every IDE."""

from __future__ import annotations

import asyncio
import logging

import pytest

from support import FakeAddin, FakeIde, FakeKernel
from support.handlers import run_handler
from support.messages import for_workbook, types_of
from support.peers import connected_in_order

# These tests check exactly what each peer receives; the connect-time work would ask the add-in
# for its whole state and push it to the IDE and the kernel under them.
pytestmark = pytest.mark.usefixtures("quiet_connections")


def entry(module, function, excel, dimension="Scalar", streaming=False):
    return {"module_name": module, "function_name": function, "excel_name": excel,
            "dimension": dimension, "streaming": streaming}


# (message type, info line before the workbook id or the count, debug line)
FUNCTION_MESSAGES = [
    ("client_sync_functions", "[Server] Client syncing {count} functions",
     "[Server] Synced functions to IDE for workbook: {workbook}"),
    ("client_restored_functions", "[Server] Client restored {count} functions for workbook: {workbook}",
     "[Server] Synced restored functions to IDE for workbook: {workbook}"),
]
FUNCTION_IDS = ["sync", "restored"]

ITEMS = [
    {"module": "calc", "function": "double", "excel_name": "DOUBLE"},
    {"module_name": "calc", "function_name": "half", "excel_name": "HALF", "dimension": "Array",
     "streaming": True},
    {"module": "calc", "function": "no_excel_name"},
    "not a map",
    {"module": "", "module_name": "calc", "function": "f", "excel_name": "F"},
    {"module": "ticker", "function": "count", "excel_name": "COUNT", "streaming": True, "extra": 1},
]
CONVERTED = [entry("calc", "double", "DOUBLE"), entry("calc", "half", "HALF", "Array", True),
             entry("ticker", "count", "COUNT", streaming=True)]


async def send_from_addin(broker, workbook, message):
    """Sends `message` from the add-in; gives what the IDE received for the workbook and what the add-in
    and the kernel received, once the IDE has its state."""
    addin, kernel, ide = (FakeAddin(broker.base_url, workbook), FakeKernel(broker.base_url, workbook),
                          FakeIde(broker.base_url))
    async with connected_in_order(addin, kernel, ide):
        await addin.send(message)
        state = await ide.wait_for("published_functions_state", for_workbook(workbook))
        # The add-in's next message is handled after it; its answer shows nothing else went out meanwhile.
        await addin.send({"type": "ping"})
        await addin.wait_for("pong")
        return state, types_of(addin.received), types_of(kernel.received)


@pytest.mark.parametrize("message_type, info, debug", FUNCTION_MESSAGES, ids=FUNCTION_IDS)
def test_a_function_list_replaces_the_published_functions_and_is_shown_in_every_ide(
        broker, workbook, broker_log, stored, table, message_type, info, debug):
    stored("published_functions", workbook, [entry("old", "gone", "GONE")])
    state, to_addin, to_kernel = asyncio.run(send_from_addin(broker, workbook,
                                                             {"type": message_type, "functions": ITEMS}))
    assert list(state.items()) == [("type", "published_functions_state"), ("workbook_id", workbook),
                                   ("functions", CONVERTED)]
    assert table("published_functions", workbook) == CONVERTED
    assert all(list(item) == ["module_name", "function_name", "excel_name", "dimension", "streaming"]
               for item in state["functions"])
    # Neither the add-in nor the kernel is told.
    assert to_addin == ["ping", "pong"] and to_kernel == ["ping"]
    assert info.format(count=len(ITEMS), workbook=workbook) in broker_log.lines(logging.INFO)
    assert debug.format(workbook=workbook) in broker_log.lines(logging.DEBUG)


@pytest.mark.parametrize("functions", [[], "absent", "text", {"module": "m"}], ids=["empty", "absent", "text", "map"])
@pytest.mark.parametrize("message_type, info, debug", FUNCTION_MESSAGES, ids=FUNCTION_IDS)
def test_a_list_without_usable_items_unpublishes_everything(broker, workbook, stored, table, functions,
                                                            message_type, info, debug):
    stored("published_functions", workbook, [entry("old", "gone", "GONE")])
    message = {"type": message_type, "functions": functions}
    if functions == "absent":
        del message["functions"]
    state, _, _ = asyncio.run(send_from_addin(broker, workbook, message))
    assert state["functions"] == []
    assert table("published_functions", workbook) == []


@pytest.mark.parametrize("functions", [None, 5, True], ids=["null", "number", "truth value"])
@pytest.mark.parametrize("message_type, info, debug", FUNCTION_MESSAGES, ids=FUNCTION_IDS)
def test_a_function_list_without_length_ends_the_handler_before_anything_is_stored(
        broker, workbook, stored, table, functions, message_type, info, debug):
    before = [entry("old", "kept", "KEPT")]
    stored("published_functions", workbook, before)
    raised = run_handler(broker, "handle_" + message_type, workbook, {"type": message_type, "functions": functions})
    assert isinstance(raised, TypeError)
    assert table("published_functions", workbook) == before


def test_the_list_stored_is_the_list_shown(broker, workbook, stored):
    async def scenario():
        async with connected_in_order(FakeAddin(broker.base_url, workbook), FakeIde(broker.base_url)) as (addin, ide):
            await addin.send({"type": "client_sync_functions", "functions": ITEMS[:1]})
            await ide.wait_for("published_functions_state", for_workbook(workbook))

            async def push_stored():
                await broker.manager._push_published_functions_state(workbook)

            broker.run(push_stored())
            return await ide.wait_for_count("published_functions_state", 2, for_workbook(workbook))

    stored("published_functions", workbook, [])
    first, second = asyncio.run(scenario())
    assert first == second and first["functions"] == [entry("calc", "double", "DOUBLE")]


def test_without_an_ide_the_list_is_still_stored(broker, workbook, stored, table):
    stored("published_functions", workbook, [])

    async def scenario():
        async with connected_in_order(FakeAddin(broker.base_url, workbook)) as addin:
            await addin.send({"type": "client_restored_functions", "functions": ITEMS})
            await addin.send({"type": "ping"})
            await addin.wait_for("pong")
            return table("published_functions", workbook)

    assert asyncio.run(scenario()) == CONVERTED


@pytest.mark.parametrize(
    "item, expected",
    [
        ({"module": "m", "function": "f", "excel_name": "F"}, [entry("m", "f", "F")]),
        ({"module_name": "m", "function_name": "f", "excel_name": "F"}, [entry("m", "f", "F")]),
        ({"module": "m", "module_name": "other", "function": "f", "excel_name": "F", "dimension": "Array",
          "streaming": True, "extra": 1}, [entry("m", "f", "F", "Array", True)]),
        # "module" wins whenever it is present, even empty or null.
        ({"module": "", "module_name": "m", "function": "f", "excel_name": "F"}, []),
        ({"module": None, "module_name": "m", "function": "f", "excel_name": "F"}, []),
        ({"module": "m", "function": "f"}, []),
        ({"module": "m", "function_name": "", "excel_name": "F"}, []),
        # Values are passed through untested.
        ({"module": "m", "function": "f", "excel_name": "F", "dimension": None, "streaming": "yes"},
         [entry("m", "f", "F", None, "yes")]),
        ("not a map", []),
        (["m", "f", "F"], []),
    ],
)
def test_function_items_become_published_entries(broker, quastor, item, expected):
    result = broker.call(quastor.get_functions_from_addin_message, {"functions": [item]})
    assert result == expected
    assert all(list(converted) == ["module_name", "function_name", "excel_name", "dimension", "streaming"]
               for converted in result)


def test_function_list_keeps_order_and_counts_every_item_received(broker, quastor, broker_log):
    functions = [{"module": "a", "function": "f", "excel_name": "A"}, 3,
                 {"module": "b", "function": "g"}, {"module": "c", "function": "h", "excel_name": "C"}]
    result = broker.call(quastor.get_functions_from_addin_message, {"functions": functions})
    assert [item["excel_name"] for item in result] == ["A", "C"]
    assert broker_log.lines(logging.INFO)[-1] == "[Server] Client syncing 4 functions"


@pytest.mark.parametrize("message, expected", [({}, []), ({"functions": "text"}, []), ({"functions": {"a": 1}}, [])])
def test_function_lists_without_items_give_no_entries(broker, quastor, message, expected):
    assert broker.call(quastor.get_functions_from_addin_message, message) == expected


@pytest.mark.parametrize("message", [{"functions": None}, {"functions": 5}, None, [], "functions"])
def test_function_conversion_refuses_values_without_items(broker, quastor, message):
    with pytest.raises(TypeError):
        broker.call(quastor.get_functions_from_addin_message, message)


@pytest.mark.parametrize("handler", ["handle_client_sync_functions", "handle_client_restored_functions"])
def test_the_handlers_refuse_arguments_of_the_wrong_kind(broker, workbook, handler):
    assert str(run_handler(broker, handler, workbook, [])) == "%s() argument 'message' must be dict, not list" % handler
    assert str(run_handler(broker, handler, 3, {})) == "%s() argument 'client_id' must be str, not int" % handler
