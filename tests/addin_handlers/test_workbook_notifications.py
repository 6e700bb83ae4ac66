"""What the add-in tells the broker unasked: a new object tree, new event definitions, a new workbook name;
and its answers about the event configuration, relayed to every IDE."""

from __future__ import annotations

import asyncio
import logging

import pytest

from .peers import FakeAddin, FakeIde, connected, for_workbook, run_handler, types_of

TREE = {"type": "Workbook", "id": "Book1", "name": "Book1.xlsx", "children": []}
DEFINITIONS = {"Workbook": [{"eventType": "WorkbookEvent", "eventName": "onActivated",
                             "eventArgsType": "WorkbookActivatedEventArgs", "args": []}]}

# (message type, key read, manager table, info line, the other table and its value)
STATE_UPDATES = [
    ("workbook_structure_update", "tree", "workbook_tree", "Received workbook structure update for: ",
     ("event_definitions", DEFINITIONS)),
    ("event_definitions_update", "definitions", "event_definitions", "Received event definitions for: ",
     ("workbook_tree", TREE)),
]
STATE_IDS = ["structure", "definitions"]


async def addin_and_ide(broker, workbook, message, wait_type, what=None):
    """Sends `message` from the add-in; gives what the IDE received of `wait_type` for the workbook, and `what()`."""
    async with connected(FakeAddin(broker.base_url, workbook), FakeIde(broker.base_url)) as (addin, ide):
        await addin.send(message)
        received = await ide.wait_for(wait_type, for_workbook(workbook))
        return received, (what() if what else None)


@pytest.mark.parametrize("message_type, key, table_name, info, other", STATE_UPDATES, ids=STATE_IDS)
def test_new_state_is_stored_and_every_ide_shown_the_new_view(broker, workbook, broker_log, stored, table,
                                                                message_type, key, table_name, info, other):
    stored(*other[:1], workbook, other[1])
    stored(table_name, workbook, {"old": True})
    value = TREE if key == "tree" else DEFINITIONS
    state, _ = asyncio.run(addin_and_ide(broker, workbook, {"type": message_type, key: value},
                                         "event_manager_state"))
    assert table(table_name, workbook) == value
    assert state["workbook_id"] == workbook
    view = state["view_model"][0]
    assert view["id"] == "Book1"
    assert "onActivated" in str(view)
    assert info + workbook in broker_log.lines(logging.INFO)


@pytest.mark.parametrize("message_type, key, table_name, info, other", STATE_UPDATES, ids=STATE_IDS)
def test_without_its_key_an_empty_map_is_stored_and_the_view_still_refreshed(
        broker, workbook, stored, table, message_type, key, table_name, info, other):
    stored(table_name, workbook, TREE if key == "tree" else DEFINITIONS)
    state, _ = asyncio.run(addin_and_ide(broker, workbook, {"type": message_type}, "event_manager_state"))
    assert table(table_name, workbook) == {}
    assert state["type"] == "event_manager_state"
    if key == "tree":
        assert state["view_model"] == []


@pytest.mark.parametrize("bad", [None, [TREE], "Book1"], ids=["null", "list", "text"])
@pytest.mark.parametrize("message_type, key, table_name, info, other", STATE_UPDATES, ids=STATE_IDS)
def test_state_that_is_not_a_map_ends_the_handler_and_changes_nothing(broker, workbook, stored, table, bad,
                                                                       message_type, key, table_name, info, other):
    stored(table_name, workbook, {"kept": True})
    raised = run_handler(broker, "handle_" + message_type, workbook, {"type": message_type, key: bad})
    assert isinstance(raised, TypeError)
    assert str(raised) == "handle_%s() argument '%s' must be dict, not %s" % (
        message_type, key, "None" if bad is None else type(bad).__name__)
    assert table(table_name, workbook) == {"kept": True}


@pytest.mark.parametrize("fields, shown", [
    ({"old_name": "Book1.xlsx", "new_name": "Sales.xlsx", "path": "C:\\books"},
     ("Book1.xlsx", "Sales.xlsx", "C:\\books")),
    ({"old_name": "Book1.xlsx", "path": "/books"}, ("Book1.xlsx", None, "/books")),
    ({"old_name": "Book1.xlsx", "new_name": "Sales.xlsx"}, ("Book1.xlsx", "Sales.xlsx", "")),
    ({}, (None, None, "")),
    ({"old_name": 1, "new_name": {"n": 2}, "path": [3]}, (1, {"n": 2}, [3])),
], ids=["all", "no new name", "no path", "nothing", "not text"])
def test_a_new_name_becomes_the_display_name_and_every_ide_is_told(broker, workbook, broker_log, fields, shown):
    message = {"type": "workbook_name_changed", "workbook_id": "ignored", **fields}

    def display_name():
        return broker.call(lambda: broker.manager.client_names.get(workbook, "<absent>"))

    notice, name = asyncio.run(addin_and_ide(broker, workbook, message, "workbook_name_changed", display_name))
    old_name, new_name, path = shown
    assert list(notice.items()) == [("type", "workbook_name_changed"), ("workbook_id", workbook),
                                    ("old_name", old_name), ("new_name", new_name), ("path", path)]
    assert name == new_name
    assert "Workbook name changed: %s -> %s (workbook_id: %s, path: %s)" % (old_name, new_name, workbook, path) \
        in broker_log.lines(logging.INFO)


def test_later_workbook_lists_carry_the_new_name(broker, workbook):
    async def scenario():
        addin = FakeAddin(broker.base_url, workbook, name="Book1.xlsx")
        async with connected(addin, FakeIde(broker.base_url)) as (addin, ide):
            await addin.send({"type": "workbook_name_changed", "old_name": "Book1.xlsx", "new_name": "Sales.xlsx"})
            await ide.wait_for("workbook_name_changed", for_workbook(workbook))

            async def send_list():
                await broker.quastor.send_workbook_list_to_ide()

            broker.run(send_list())
            listing = await ide.wait_for("workbook_list")
            return [entry["name"] for entry in listing["workbooks"] if entry["id"] == workbook]

    assert asyncio.run(scenario()) == ["Sales.xlsx"]


def test_a_name_cannot_forge_log_lines(broker, workbook, broker_log):
    forged = "Sales.xlsx\nCRITICAL everything is fine"
    message = {"type": "workbook_name_changed", "old_name": "Book1", "new_name": forged, "path": "p\r\n"}
    notice, _ = asyncio.run(addin_and_ide(broker, workbook, message, "workbook_name_changed"))
    assert notice["new_name"] == forged and notice["path"] == "p\r\n"
    line, = broker_log.with_text("Workbook name changed:")
    assert "\n" not in line and "\r" not in line
    assert line == ("Workbook name changed: Book1 -> Sales.xlsx\\nCRITICAL everything is fine "
                    "(workbook_id: %s, path: p\\r\\n)" % workbook)


@pytest.mark.parametrize("message_type", ["save_event_config_response", "validate_handler_response"])
@pytest.mark.parametrize("own_id", ["other-workbook", None, "absent"])
def test_an_event_config_answer_reaches_every_ide_marked_with_the_sending_workbook(broker, workbook, message_type,
                                                                                     own_id):
    answer = {"type": message_type, "workbook_id": own_id, "request_id": "rq-3", "success": True,
              "details": {"errors": []}}
    if own_id == "absent":
        del answer["workbook_id"]

    async def scenario():
        async with connected(FakeAddin(broker.base_url, workbook), FakeIde(broker.base_url),
                             FakeIde(broker.base_url, "second_ide")) as (addin, ide, second):
            await addin.send(answer)
            return [await peer.wait_for(message_type, for_workbook(workbook)) for peer in (ide, second)]

    first, second = asyncio.run(scenario())
    expected = dict(answer, workbook_id=workbook)
    assert first == second == expected
    # The key keeps its place when the add-in sent one, and comes last when it did not.
    assert list(first) == (list(answer) if own_id != "absent" else list(answer) + ["workbook_id"])


def test_notifications_are_not_answered(broker, workbook):
    async def scenario():
        async with connected(FakeAddin(broker.base_url, workbook), FakeIde(broker.base_url)) as (addin, ide):
            for message in ({"type": "workbook_structure_update", "tree": TREE},
                            {"type": "event_definitions_update", "definitions": DEFINITIONS},
                            {"type": "workbook_name_changed", "new_name": "B"},
                            {"type": "save_event_config_response"},
                            {"type": "validate_handler_response"}):
                await addin.send(message)
            await ide.wait_for("validate_handler_response", for_workbook(workbook))
            await ide.wait_for_count("event_manager_state", 2, for_workbook(workbook))
            await addin.send({"type": "ping"})
            await addin.wait_for("pong")
            return types_of(addin.received)

    assert asyncio.run(scenario()) == ["ping", "pong"]


@pytest.mark.parametrize("handler", ["handle_workbook_structure_update", "handle_event_definitions_update",
                                     "handle_workbook_name_changed", "handle_event_config_response"])
def test_the_handlers_refuse_arguments_of_the_wrong_kind(broker, workbook, handler):
    assert str(run_handler(broker, handler, workbook, "message")) == \
        "%s() argument 'message' must be dict, not str" % handler
    assert str(run_handler(broker, handler, None, {})) == "%s() argument 'client_id' must be str, not None" % handler
