"""The IDE's list of published functions: checked entry by entry, stored for the workbook, sent to
the add-in and shown to every IDE."""

from __future__ import annotations

import asyncio
import logging

import pytest

from support import FakeAddin, FakeIde
from support.messages import for_workbook, relay_marker
from support.peers import connected_in_order

# These tests check exactly what each peer receives; the connect-time work would ask the add-in
# for its whole state and push it to the IDE and the kernel under them.
pytestmark = pytest.mark.usefixtures("quiet_connections")

CALC = "def double(x, y=2):\n    return x * y\n"


def entry(function_name, **more):
    return {"module_name": "calc", "function_name": function_name, "excel_name": function_name.upper(), **more}


def published(broker, workbook):
    return broker.call(lambda: broker.manager.published_functions.get(workbook))


def update(workbook, functions=...):
    message = {"type": "update_published_functions", "workbook_id": workbook}
    if functions is not ...:
        message["functions"] = functions
    return message


async def send_update(broker, workbook, message):
    """Sends the update from the IDE; gives what the add-in and the IDE then received for it."""
    async with connected_in_order(FakeAddin(broker.base_url, workbook), FakeIde(broker.base_url)) as (addin, ide):
        await ide.send(message)
        to_addin = await addin.wait_for("sync_custom_functions")
        to_ide = await ide.wait_for("published_functions_state", for_workbook(workbook))
        return to_addin, to_ide


def test_the_valid_entries_are_published_in_order_and_the_others_skipped(broker, workbook, broker_log):
    broker.call(broker.manager.save_module, workbook, "calc", CALC)
    first = entry("double", dimension="Array", streaming=True, note="kept")
    no_excel_name = {"module_name": "calc", "function_name": "half"}
    third = entry("triple")
    to_addin, to_ide = asyncio.run(send_update(broker, workbook, update(workbook, [first, no_excel_name, third])))

    assert broker_log.lines(logging.WARNING) == ["Skipping invalid function entry: " + str(no_excel_name)]
    assert to_ide == {"type": "published_functions_state", "workbook_id": workbook, "functions": [first, third]}
    assert published(broker, workbook) == [first, third]
    assert [(record["function"], record["excel_name"], record["dimension"], record["streaming"])
            for record in to_addin["functions"]] == [("double", "DOUBLE", "Array", True), ("triple", "TRIPLE", "Scalar",
                                                                                          False)]
    assert to_addin["functions"][0]["parameters"] == [{"name": "x", "type": "any"}, {"name": "y", "type": "any"}]


@pytest.mark.parametrize("bad", ["calc.double", 5, None, ["calc", "double"], {"excel_name": "X"}],
                         ids=["text", "number", "null", "list", "map without names"])
def test_an_entry_that_is_not_a_complete_map_is_skipped_with_a_warning(broker, workbook, broker_log, bad):
    good = entry("double")
    _, to_ide = asyncio.run(send_update(broker, workbook, update(workbook, [bad, good])))
    assert to_ide["functions"] == [good]
    assert broker_log.lines(logging.WARNING) == ["Skipping invalid function entry: " + str(bad)]


def test_names_are_only_required_to_be_present(broker, workbook, broker_log):
    """Empty names pass the check: the IDEs see the entry, the add-in is spared it (with its own warning)."""
    blank = {"module_name": "", "function_name": None, "excel_name": ""}
    to_addin, to_ide = asyncio.run(send_update(broker, workbook, update(workbook, [blank])))
    assert to_ide["functions"] == [blank] and to_addin["functions"] == []
    assert not broker_log.with_text("Skipping invalid function entry")


@pytest.mark.parametrize("functions", [..., []], ids=["absent", "empty"])
def test_an_empty_list_unpublishes_everything(broker, workbook, stored, functions):
    stored("published_functions", workbook, [entry("double")])
    to_addin, to_ide = asyncio.run(send_update(broker, workbook, update(workbook, functions)))
    assert to_addin == {"type": "sync_custom_functions", "functions": []}
    assert to_ide["functions"] == []
    assert published(broker, workbook) == []


@pytest.mark.parametrize(
    "message, warning",
    [
        (update(..., {"double": entry("double")}), "Received update_published_functions with invalid functions "
                                                   "type: <class 'dict'>"),
        (update(..., "double"), "Received update_published_functions with invalid functions type: <class 'str'>"),
        (update(..., None), "Received update_published_functions with invalid functions type: <class 'NoneType'>"),
        ({"type": "update_published_functions", "functions": "not a list"},
         "Received update_published_functions from IDE without workbook_id"),
        ({"type": "update_published_functions", "workbook_id": "", "functions": []},
         "Received update_published_functions from IDE without workbook_id"),
    ],
    ids=["functions map", "functions text", "functions null", "no workbook", "empty workbook"],
)
def test_a_malformed_update_changes_nothing_and_sends_nothing(broker, workbook, broker_log, stored, message, warning):
    before = [entry("double")]
    stored("published_functions", workbook, before)
    if message.get("workbook_id") is ...:
        message = dict(message, workbook_id=workbook)

    async def scenario():
        async with connected_in_order(FakeAddin(broker.base_url, workbook), FakeIde(broker.base_url)) as (addin, ide):
            await ide.send(message)
            await relay_marker(ide, addin, workbook)
            return addin.messages_of("sync_custom_functions"), ide.messages_of("published_functions_state")

    to_addin, to_ide = asyncio.run(scenario())
    assert to_addin == [] and to_ide == []
    assert broker_log.lines(logging.WARNING) == [warning]
    assert published(broker, workbook) == before


def test_a_workbook_id_that_is_not_text_is_refused_after_the_entries_are_checked(broker, broker_log):
    handler = broker.quastor.handle_update_published_functions(
        "main_ide", {"type": "update_published_functions", "workbook_id": 42, "functions": ["bad", entry("double")]})
    with pytest.raises(TypeError, match="argument 'workbook_id' must be str, not int"):
        broker.run(handler)
    assert broker_log.lines(logging.WARNING) == ["Skipping invalid function entry: bad"]
    assert broker.call(lambda: 42 in broker.manager.published_functions) is False
