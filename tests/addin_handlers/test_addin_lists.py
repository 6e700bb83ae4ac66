"""The function and package lists the add-in sends unasked: a function list becomes the workbook's published
functions and is shown in every IDE; a package list is accepted and left alone."""

from __future__ import annotations

import asyncio
import logging

import pytest

from .peers import FakeAddin, FakeIde, FakeKernel, connected, for_workbook, run_handler, types_of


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
    async with connected(addin, kernel, ide):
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
        async with connected(FakeAddin(broker.base_url, workbook), FakeIde(broker.base_url)) as (addin, ide):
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
        async with connected(FakeAddin(broker.base_url, workbook)) as addin:
            await addin.send({"type": "client_restored_functions", "functions": ITEMS})
            await addin.send({"type": "ping"})
            await addin.wait_for("pong")
            return table("published_functions", workbook)

    assert asyncio.run(scenario()) == CONVERTED


def test_a_package_list_is_accepted_and_changes_nothing(broker, workbook, broker_log, stored, table):
    packages = [{"name": "numpy", "version": "1.0", "status": "installed"}]
    stored("workbook_packages", workbook, packages)
    stored("workbook_python_paths", workbook, ["/opt/lib"])
    message = {"type": "client_sync_packages", "packages": [{"name": "pandas", "version": "", "status": "x"}],
               "python_paths": ["/elsewhere"]}

    async def scenario():
        addin, kernel, ide = (FakeAddin(broker.base_url, workbook), FakeKernel(broker.base_url, workbook),
                              FakeIde(broker.base_url))
        async with connected(addin, kernel, ide):
            await addin.send(message)
            await addin.send({"type": "workbook_name_changed", "new_name": "marker"})
            await ide.wait_for("workbook_name_changed", for_workbook(workbook))
            return types_of(addin.received), types_of(kernel.received), [
                m for m in ide.received if m.get("workbook_id") == workbook]

    to_addin, to_kernel, to_ide = asyncio.run(scenario())
    assert to_addin == ["ping"] and to_kernel == ["ping"]
    assert types_of(to_ide) == ["workbook_name_changed"]
    assert table("workbook_packages", workbook) == [{"name": "numpy", "version": "1.0", "status": "installed"}]
    assert table("workbook_python_paths", workbook) == ["/opt/lib"]
    # Routed to its handler (no "No handler for" warning), which writes nothing.
    assert broker_log.lines(logging.WARNING) == []
    assert [line for line in broker_log.lines() if "package" in line.lower()] == [
        "[TIMING] Received from addin: type=client_sync_packages, request_id=N/A"]


@pytest.mark.parametrize("handler", ["handle_client_sync_functions", "handle_client_restored_functions",
                                     "handle_client_sync_packages"])
def test_the_handlers_refuse_arguments_of_the_wrong_kind(broker, workbook, handler):
    assert str(run_handler(broker, handler, workbook, [])) == "%s() argument 'message' must be dict, not list" % handler
    assert str(run_handler(broker, handler, 3, {})) == "%s() argument 'client_id' must be str, not int" % handler
