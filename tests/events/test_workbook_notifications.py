"""What the add-in tells the broker unasked about its events: a new object tree, new event definitions; and its
answers about the event configuration, relayed to every IDE. (A new workbook name: workbooks/test_workbook_names.py.)"""

from __future__ import annotations

import asyncio
import logging

import pytest

from support import FakeAddin, FakeIde
from support.handlers import run_handler
from support.messages import for_workbook, types_of
from support.peers import addin_and_ide, connected_in_order

# These tests check exactly what each peer receives; the connect-time work would ask the add-in
# for its whole state and push it to the IDE and the kernel under them.
pytestmark = pytest.mark.usefixtures("quiet_connections")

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


@pytest.mark.parametrize("message_type", ["save_event_config_response", "validate_handler_response"])
@pytest.mark.parametrize("own_id", ["other-workbook", None, "absent"])
def test_an_event_config_answer_reaches_every_ide_marked_with_the_sending_workbook(broker, workbook, message_type,
                                                                                     own_id):
    answer = {"type": message_type, "workbook_id": own_id, "request_id": "rq-3", "success": True,
              "details": {"errors": []}}
    if own_id == "absent":
        del answer["workbook_id"]

    async def scenario():
        async with connected_in_order(FakeAddin(broker.base_url, workbook), FakeIde(broker.base_url),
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
        async with connected_in_order(FakeAddin(broker.base_url, workbook), FakeIde(broker.base_url)) as (addin, ide):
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
                                     "handle_event_config_response"])
def test_the_handlers_refuse_arguments_of_the_wrong_kind(broker, workbook, handler):
    assert str(run_handler(broker, handler, workbook, "message")) == \
        "%s() argument 'message' must be dict, not str" % handler
    assert str(run_handler(broker, handler, None, {})) == "%s() argument 'client_id' must be str, not None" % handler
