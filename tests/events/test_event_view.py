"""The event manager's view of a workbook: built from the stores and pushed to the IDE."""

from __future__ import annotations

import asyncio
import logging

import pytest

from support import FakeAddin, FakeIde
from support.messages import for_workbook
from support.waiting import call_on_broker, on_broker

from .events_support import (
    ADDIN_DEFINITIONS,
    ADDIN_TREE,
    COM_DEFINITIONS,
    COM_TREE,
    RecordingSocket,
    addin_root,
    com_root,
    nested_tree,
    view_depth,
    wait_for_after,
)

SMALL_TREE = {
    "type": "Workbook",
    "id": "Book1",
    "name": "Book1.xlsx",
    "children": [
        {"type": "Worksheet", "id": "Sheet1", "name": "Data",
         "children": [{"type": "Table", "id": "T1", "name": None}]},
        {"type": "Worksheet", "name": "Unnamed id"},
        {"type": "Worksheet", "id": "Sheet1", "name": "Same id"},
    ],
}
SMALL_DEFINITIONS = {
    "Workbook": [],
    "Worksheet": [
        {"eventType": "WorksheetEvent", "eventName": "onChanged", "eventArgsType": "ChangedArgs", "args": ["Target"]},
        {"eventName": "onActivated"},
    ],
    "worksheet": [{"eventName": "never shown"}],
}
SMALL_REGISTRY = {
    ("Sheet1", "onChanged"): {"module_name": "sheet", "function_name": "changed", "object_type": "Worksheet"},
    ("Sheet1", "onActivated"): {"module_name": "sheet", "function_name": ""},
    ("", "onChanged"): {"module_name": "blank", "function_name": "id"},
    ("", "onActivated"): "not a map",
    ("Data", "onChanged"): {"module_name": "by", "function_name": "name"},
    ("Sheet1", "onDeleted"): {"module_name": "not", "function_name": "defined"},
}


def worksheet_events(changed: str, activated: str = "", is_com: bool = False) -> list:
    return [
        {"name": "onChanged", "type": "WorksheetEvent", "arg_type": "ChangedArgs", "com_args": ["Target"],
         "is_com": is_com, "python_function": changed},
        {"name": "onActivated", "type": "", "arg_type": "", "com_args": [], "is_com": is_com,
         "python_function": activated},
    ]


def small_view(is_com: bool) -> list:
    return [{
        "id": "Book1", "name": "Book1.xlsx", "type": "Workbook", "events": [],
        "children": [
            {"id": "Sheet1", "name": "Data", "type": "Worksheet", "events": worksheet_events("sheet.changed", is_com=is_com),
             "children": [{"id": "T1", "name": None, "type": "Table", "events": [], "children": []}]},
            {"id": "", "name": "Unnamed id", "type": "Worksheet", "events": worksheet_events("blank.id", is_com=is_com),
             "children": []},
            {"id": "Sheet1", "name": "Same id", "type": "Worksheet",
             "events": worksheet_events("sheet.changed", is_com=is_com), "children": []},
        ],
    }]


@pytest.mark.parametrize("is_com", [False, True])
def test_view_of_a_small_tree_with_definitions_and_registrations(broker, is_com):
    view = broker.call(broker.manager._merge_tree_with_events, SMALL_TREE, SMALL_DEFINITIONS, SMALL_REGISTRY, is_com)
    assert view == small_view(is_com)
    assert list(view[0]) == ["id", "name", "type", "events", "children"]
    assert list(view[0]["children"][0]["events"][0]) == ["name", "type", "arg_type", "com_args", "is_com", "python_function"]


def test_an_empty_tree_gives_an_empty_view(broker):
    assert broker.call(broker.manager._merge_tree_with_events, {}, SMALL_DEFINITIONS, SMALL_REGISTRY, False) == []


@pytest.mark.parametrize("argument", ["tree", "definitions", "registry"])
@pytest.mark.parametrize("value", [None, [], "text"])
def test_merge_refuses_arguments_that_are_not_maps(broker, argument, value):
    arguments = {"tree": SMALL_TREE, "definitions": SMALL_DEFINITIONS, "registry": SMALL_REGISTRY, "is_com": False}
    arguments[argument] = value
    with pytest.raises(TypeError, match="_merge_tree_with_events\\(\\) argument '%s' must be dict" % argument):
        broker.call(lambda: broker.manager._merge_tree_with_events(**arguments))


def test_malformed_nodes_and_definitions_are_left_out_with_one_warning(broker, broker_log):
    tree = {
        "type": "Workbook", "id": "Book1", "name": "Book1",
        "children": [
            7,
            {"type": "Worksheet", "id": "Sheet1", "name": "Sheet1", "children": "not a list"},
            {"type": ["unhashable"], "id": ["unhashable"], "name": "odd"},
            {"type": "Chart", "id": "Chart1", "name": "Chart1"},
            {"type": "Range", "id": "A1", "name": "A1"},
        ],
    }
    definitions = {"Chart": "not a list", "Range": [None, {"eventName": "onSelected"}]}
    registry = {("A1", "onSelected"): {"module_name": "r", "function_name": "selected"}}
    view = broker.call(broker.manager._merge_tree_with_events, tree, definitions, registry, False)

    children = view[0]["children"]
    assert [child["id"] for child in children] == ["Sheet1", ["unhashable"], "Chart1", "A1"]
    assert [len(child["children"]) for child in children] == [0, 0, 0, 0]
    assert [child["events"] for child in children[:3]] == [[], [], []]
    assert children[3]["events"] == [{"name": "onSelected", "type": "", "arg_type": "", "com_args": [],
                                      "is_com": False, "python_function": "r.selected"}]
    warnings = broker_log.records_with("malformed entries of the event manager view")
    assert [record.levelno for record in warnings] == [logging.WARNING]
    assert "Skipped 4 malformed entries" in warnings[0].getMessage()


@pytest.mark.parametrize("levels, shown", [(128, 128), (129, 128), (50000, 128)])
def test_a_deep_tree_is_cut_at_the_depth_limit_with_a_warning(broker, broker_log, levels, shown):
    tree = nested_tree(levels)
    view = broker.call(broker.manager._merge_tree_with_events, tree, {"Node": [{"eventName": "e"}]}, {}, False)
    assert view_depth(view) == shown
    cut = broker_log.records_with("at 128 levels")
    assert [record.levelno for record in cut] == ([logging.WARNING] if levels > shown else [])


def test_the_walk_itself_needs_no_stack_for_depth(broker, module_values):
    # With the limit lifted, a tree of 50,000 levels is walked whole: the walk does not recurse.
    module_values(MAX_OBJECT_TREE_DEPTH=100000)
    tree = nested_tree(50000)
    depth = broker.call(lambda: view_depth(broker.manager._merge_tree_with_events(tree, {}, {}, False)))
    assert depth == 50000


@pytest.mark.parametrize(
    "platform, addin_tree, expected_roots",
    [
        ("win32", ADDIN_TREE, ["addin", "com"]),
        ("win32", {}, ["com"]),
        ("Win32", ADDIN_TREE, ["addin"]),
        ("linux", ADDIN_TREE, ["addin"]),
        (None, ADDIN_TREE, ["addin"]),
    ],
)
def test_the_com_root_is_shown_only_for_a_win32_workbook(broker, workbook, broker_log, platform, addin_tree, expected_roots):
    manager = broker.manager
    roots = {"addin": addin_root("sheet.changed"), "com": com_root("com.before_save")}
    expected = {"type": "event_manager_state", "workbook_id": workbook,
                "view_model": [roots[name] for name in expected_roots]}

    def store():
        manager.workbook_tree[workbook] = addin_tree
        manager.event_definitions[workbook] = ADDIN_DEFINITIONS
        manager.registered_handlers[workbook] = {
            ("Sheet1", "onChanged"): {"module_name": "sheet", "function_name": "changed", "object_type": "Worksheet"},
            ("Elsewhere", "onChanged"): {"module_name": "x", "function_name": "y", "object_type": "Worksheet"},
        }
        manager.win32_workbook_tree[workbook] = COM_TREE
        manager.win32_event_definitions[workbook] = COM_DEFINITIONS
        manager.win32_registered_handlers[workbook] = {
            ("ComBook", "BeforeSave"): {"module_name": "com", "function_name": "before_save"}}

    async def scenario():
        # The add-in's connection arguments carry the platform; the IDE receives the push.
        async with FakeAddin(broker.base_url, workbook, platform=platform) as addin, FakeIde(broker.base_url) as ide:
            await addin.wait_for("ping")
            await ide.wait_for("ping")
            await call_on_broker(broker, store)
            await on_broker(broker, manager._push_event_manager_state(workbook))
            return await ide.wait_for("event_manager_state", lambda m: m == expected)

    message = asyncio.run(scenario())
    assert list(message) == ["type", "workbook_id", "view_model"]
    # The count covers the add-in registrations only.
    assert ("Pushed merged event manager state to IDE for: %s. 2 handlers." % workbook
            in broker_log.lines(logging.DEBUG))


def test_a_push_on_a_given_socket_goes_there_alone(broker, workbook, broker_log):
    socket = RecordingSocket()
    broker.run(broker.manager._push_event_manager_state(workbook, websocket=socket))
    assert socket.sent == [{"type": "event_manager_state", "workbook_id": workbook, "view_model": []}]
    assert ("Pushed merged event manager state to IDE websocket for: %s. 0 handlers." % workbook
            in broker_log.lines(logging.DEBUG))


@pytest.mark.parametrize(
    "update, table, log_text",
    [
        ("handle_workbook_structure_update", "workbook_tree", "Received workbook structure update for: "),
        ("handle_event_definitions_update", "event_definitions", "Received event definitions for: "),
    ],
)
def test_a_store_update_pushes_the_view_to_every_ide(broker, workbook, broker_log, update, table, log_text):
    manager = broker.manager
    value = SMALL_TREE if table == "workbook_tree" else SMALL_DEFINITIONS

    def prepare():
        manager.workbook_tree[workbook] = SMALL_TREE
        manager.event_definitions[workbook] = SMALL_DEFINITIONS
        manager.registered_handlers[workbook] = SMALL_REGISTRY

    async def scenario():
        async with FakeIde(broker.base_url) as ide:
            await ide.wait_for("ping")
            await call_on_broker(broker, prepare)
            await call_on_broker(broker, getattr(manager, update), workbook, value)
            return await ide.wait_for("event_manager_state", for_workbook(workbook))

    message = asyncio.run(scenario())
    assert message["view_model"] == small_view(False)
    assert broker.call(lambda: getattr(manager, table)[workbook]) is value
    assert log_text + workbook in broker_log.lines(logging.INFO)


@pytest.mark.parametrize("update", ["handle_workbook_structure_update", "handle_event_definitions_update"])
@pytest.mark.parametrize("workbook, value", [("wb-ok", ["not a map"]), (None, {}), (7, {})])
def test_a_store_update_refuses_bad_arguments_and_stores_nothing(broker, update, workbook, value):
    table = broker.manager.workbook_tree if update == "handle_workbook_structure_update" else broker.manager.event_definitions
    with pytest.raises(TypeError, match=update):
        broker.call(getattr(broker.manager, update), workbook, value)
    assert broker.call(lambda: workbook in table) is False


class Unjudgeable:
    """A value whose truth cannot be told: building the view with it fails."""

    def __bool__(self):
        raise RuntimeError("cannot tell")


def test_a_failed_scheduled_push_is_logged(broker, workbook, broker_log):
    manager = broker.manager

    def prepare():
        manager.workbook_tree[workbook] = {"type": "Worksheet", "id": "Sheet1"}
        manager.registered_handlers[workbook] = {
            ("Sheet1", "onChanged"): {"module_name": Unjudgeable(), "function_name": "f"}}
        manager.handle_event_definitions_update(workbook, {"Worksheet": [{"eventName": "onChanged"}]})

    async def scenario():
        await call_on_broker(broker, prepare)
        return await broker_log.wait_for("Error pushing event manager state: cannot tell", logging.ERROR)

    asyncio.run(scenario())
    (record,) = broker_log.records_with("Error pushing event manager state: cannot tell")
    assert record.exc_info is not None


def test_a_very_deep_tree_from_the_addin_leaves_the_broker_serving(broker, workbook, broker_log):
    manager = broker.manager
    tree = nested_tree(50000)

    async def scenario():
        async with FakeIde(broker.base_url) as ide:
            await ide.wait_for("ping")
            await call_on_broker(broker, manager.handle_workbook_structure_update, workbook, tree)
            first = await ide.wait_for("event_manager_state", for_workbook(workbook))
            await broker_log.wait_for("Cut the event manager view of workbook %s at 128 levels" % workbook,
                                       logging.WARNING)
            # The broker still serves: a new peer is greeted, the registry answers, and a later push arrives.
            async with FakeAddin(broker.base_url, workbook) as addin:
                assert await addin.wait_for("ping") == {"type": "ping"}
                connections = await on_broker(broker, broker.quastor.get_connections())
                assert workbook in connections["addin"]
                start = len(ide.received)
                await on_broker(broker, manager._push_event_manager_state(workbook))
                await wait_for_after(ide, start, "event_manager_state", for_workbook(workbook))
            return first

    first = asyncio.run(scenario())
    assert view_depth(first["view_model"]) == 128
