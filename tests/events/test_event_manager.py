"""The IDE event manager's requests: relays to the add-in, the view refresh, handler registration
through the add-in, registrations moved to a renamed module, and the COM data a kernel reports."""

from __future__ import annotations

import asyncio
import logging

import pytest

from support import FakeAddin, FakeIde, FakeKernel
from support.messages import for_workbook, received_for, relay_marker, types_of
from support.peers import connected_in_order
from support.waiting import wait_until

# These tests check exactly what each peer receives; the connect-time work would ask the add-in
# for its whole state and push it to the IDE and the kernel under them.
pytestmark = pytest.mark.usefixtures("quiet_connections")

TREE = {"type": "Workbook", "id": "Book1", "name": "Book1.xlsx", "children": []}
DEFINITIONS = {"Workbook": [{"eventType": "WorkbookEvent", "eventName": "onActivated",
                             "eventArgsType": "WorkbookActivatedEventArgs"}]}
COM_TREE = {"type": "ComWorkbook", "id": "ComBook", "name": "Book1", "children": []}
COM_DEFINITIONS = {"ComWorkbook": [{"eventType": "COM", "eventName": "BeforeSave", "eventArgsType": "",
                                    "args": ["SaveAsUI", "Cancel"]}]}


def registration(workbook, **changes):
    message = {"type": "register_handler", "workbook_id": workbook, "object_type": "Worksheet",
               "object_id": "Sheet1", "event_name": "onChanged", "module_name": "handlers",
               "function_name": "on_change"}
    message.update(changes)
    return {key: value for key, value in message.items() if value is not ...}


def unregistration(workbook, **changes):
    message = {"type": "unregister_handler", "workbook_id": workbook, "object_id": "Sheet1",
               "event_name": "onChanged"}
    message.update(changes)
    return {key: value for key, value in message.items() if value is not ...}


def registry(broker, workbook, is_com=False):
    table = broker.manager.win32_registered_handlers if is_com else broker.manager.registered_handlers
    return broker.call(lambda: dict(table.get(workbook, {})))


@pytest.mark.parametrize("message_type", ["scan_objects_request", "get_event_config_request",
                                          "save_event_config_request"])
def test_event_requests_reach_the_workbooks_addin_unchanged(broker, workbook, message_type):
    request = {"type": message_type, "workbook_id": workbook, "config": {"Sheet1": {"events": {}}},
               "request_id": "r-9", "save": True}

    async def scenario():
        async with connected_in_order(FakeAddin(broker.base_url, workbook), FakeIde(broker.base_url)) as (addin, ide):
            await ide.send(request)
            return await addin.wait_for(message_type)

    assert asyncio.run(scenario()) == request


# Requests missing a field they require: the fixed warning, nothing sent to anybody.
MISSING_FIELDS = [
    ({"type": "get_event_config_request"}, "Received get_event_config_request from IDE without workbook_id"),
    ({"type": "scan_objects_request", "workbook_id": ""}, "Received scan_objects_request from IDE without workbook_id"),
    ({"type": "save_event_config_request", "workbook_id": None},
     "Received save_event_config_request from IDE without workbook_id"),
    ({"type": "refresh_event_manager_state"}, "Received refresh_event_manager_state from IDE without workbook_id"),
    ("register", {"module_name": ""}, "Received register_handler from IDE with missing parameters"),
    ("register", {"object_type": ...}, "Received register_handler from IDE with missing parameters"),
    ("register", {"function_name": None}, "Received register_handler from IDE with missing parameters"),
    ("register", {"workbook_id": ...}, "Received register_handler from IDE with missing parameters"),
    ("unregister", {"event_name": ...}, "Received unregister_handler from IDE with missing parameters"),
    ("unregister", {"object_id": ""}, "Received unregister_handler from IDE with missing parameters"),
    ("rename", {"new_module_name": ...}, "Received rename_module_in_events from IDE with missing parameters"),
    ("rename", {"old_module_name": ""}, "Received rename_module_in_events from IDE with missing parameters"),
    ("rename", {"workbook_id": None}, "Received rename_module_in_events from IDE with missing parameters"),
]


def rename(workbook, **changes):
    message = {"type": "rename_module_in_events", "workbook_id": workbook, "old_module_name": "old_mod",
               "new_module_name": "new_mod",
               "events": [{"object_type": "Worksheet", "object_id": "Sheet1", "event_name": "onChanged",
                           "function_name": "on_change"}]}
    message.update(changes)
    return {key: value for key, value in message.items() if value is not ...}


def build_request(case, workbook):
    if isinstance(case[0], dict):
        return case[0], case[1]
    kind, changes, warning = case
    return {"register": registration, "unregister": unregistration, "rename": rename}[kind](workbook, **changes), warning


@pytest.mark.parametrize("case", MISSING_FIELDS, ids=lambda case: case[-1].split(" ")[1] + ":" + str(case[-2]))
def test_a_request_missing_a_required_field_is_dropped_with_its_warning(broker, workbook, broker_log, case):
    request, warning = build_request(case, workbook)

    async def scenario():
        async with connected_in_order(FakeAddin(broker.base_url, workbook), FakeKernel(broker.base_url, workbook),
                             FakeIde(broker.base_url)) as (addin, kernel, ide):
            await ide.send(request)
            await relay_marker(ide, addin, workbook)
            return list(addin.received), list(kernel.received), received_for(ide, workbook)

    at_addin, at_kernel, at_ide = asyncio.run(scenario())
    assert types_of(at_addin) == ["ping", "get_event_config_request"]  # the marker alone
    assert types_of(at_kernel) == ["ping"] and at_ide == []
    assert broker_log.lines(logging.WARNING) == [warning]


@pytest.mark.parametrize(
    "cached, pushed",
    [({"workbook_tree": {}, "event_definitions": {}}, True),
     ({"workbook_tree": TREE, "event_definitions": DEFINITIONS}, True),
     ({"workbook_tree": TREE}, False),
     ({"event_definitions": DEFINITIONS}, False),
     ({}, False)],
    ids=["both empty", "both", "tree only", "definitions only", "none"],
)
def test_refresh_pushes_the_cached_view_or_asks_the_addin_to_scan(broker, workbook, broker_log, stored, cached, pushed):
    for table, value in cached.items():
        stored(table, workbook, value)

    async def scenario():
        async with connected_in_order(FakeAddin(broker.base_url, workbook), FakeIde(broker.base_url)) as (addin, ide):
            await ide.send({"type": "refresh_event_manager_state", "workbook_id": workbook})
            if pushed:
                state = await ide.wait_for("event_manager_state", for_workbook(workbook))
                await broker_log.wait_for("Pushed cached event manager state for: " + workbook)
            else:
                state = None
                await addin.wait_for("scan_objects_request")
            await relay_marker(ide, addin, workbook)
            return state, list(addin.received), received_for(ide, workbook)

    state, at_addin, at_ide = asyncio.run(scenario())
    if pushed:
        assert types_of(at_addin) == ["ping", "get_event_config_request"]
        assert at_ide == [state] and state["workbook_id"] == workbook
        assert [node["id"] for node in state["view_model"]] == (["Book1"] if cached["workbook_tree"] else [])
    else:
        assert at_addin[1] == {"type": "scan_objects_request", "workbook_id": workbook}
        assert at_ide == []
        assert "No cached data, triggering scan for: " + workbook in broker_log.lines(logging.DEBUG)


@pytest.mark.parametrize("is_com", [..., False, True], ids=["absent", "false", "true"])
def test_a_registration_is_recorded_shown_and_answered(broker, workbook, stored, is_com):
    com = is_com is True
    stored("workbook_tree", workbook, TREE)
    stored("event_definitions", workbook, DEFINITIONS)
    target = {"object_type": "ComWorkbook", "object_id": "ComBook", "event_name": "BeforeSave"} if com else {}
    request = registration(workbook, is_com=is_com, **target)

    async def scenario():
        async with connected_in_order(FakeAddin(broker.base_url, workbook), FakeKernel(broker.base_url, workbook),
                             FakeIde(broker.base_url)) as (addin, kernel, ide):
            await ide.send(request)
            result = await ide.wait_for("register_handler_result", for_workbook(workbook))
            config = await kernel.wait_for("com_event_config_update") if com else None
            return addin.messages_of("register_handler_request"), config, received_for(ide, workbook), result

    asked, config, at_ide, result = asyncio.run(scenario())
    assert [(m["object_id"], m["event_name"], m["module_name"], m["function_name"], m["is_com"]) for m in asked] == [
        (request["object_id"], request["event_name"], "handlers", "on_change", com)]
    # The view with the new handler reaches the IDE before the outcome.
    assert types_of(at_ide) == ["event_manager_state", "register_handler_result"]
    assert result == {"type": "register_handler_result", "workbook_id": workbook, "object_id": request["object_id"],
                      "event_name": request["event_name"], "success": True}
    key = (request["object_id"], request["event_name"])
    assert registry(broker, workbook, com) == {key: {"module_name": "handlers", "function_name": "on_change",
                                                     "object_type": request["object_type"]}}
    assert registry(broker, workbook, not com) == {}
    if com:
        assert config["com_config"] == {str(key): {"module_name": "handlers", "function_name": "on_change",
                                                   "object_type": "ComWorkbook"}}
    else:
        sheet = at_ide[0]["view_model"][0]
        assert sheet["id"] == "Book1"


def test_an_unregistration_removes_the_handler_and_is_answered(broker, workbook, stored):
    stored("registered_handlers", workbook, {("Sheet1", "onChanged"): {"module_name": "handlers",
                                                                       "function_name": "on_change",
                                                                       "object_type": "Worksheet"}})

    async def scenario():
        async with connected_in_order(FakeAddin(broker.base_url, workbook), FakeIde(broker.base_url)) as (addin, ide):
            await ide.send(unregistration(workbook))
            result = await ide.wait_for("unregister_handler_result", for_workbook(workbook))
            return addin.messages_of("unregister_handler_request"), received_for(ide, workbook), result

    asked, at_ide, result = asyncio.run(scenario())
    assert [(m["object_id"], m["event_name"], m["is_com"]) for m in asked] == [("Sheet1", "onChanged", False)]
    assert types_of(at_ide) == ["event_manager_state", "unregister_handler_result"]
    assert result == {"type": "unregister_handler_result", "workbook_id": workbook, "object_id": "Sheet1",
                      "event_name": "onChanged", "success": True}
    assert registry(broker, workbook) == {}


@pytest.mark.parametrize("build, result_type", [(registration, "register_handler_result"),
                                                (unregistration, "unregister_handler_result")])
def test_without_the_addin_every_ide_is_told_of_the_failure_at_once(broker, workbook, build, result_type):
    async def scenario():
        async with connected_in_order(FakeIde(broker.base_url)) as ide:
            await ide.send(build(workbook))
            await ide.wait_for(result_type, for_workbook(workbook))
            return received_for(ide, workbook)

    at_ide = asyncio.run(scenario())
    assert [(m["type"], m["success"]) for m in at_ide] == [(result_type, False)]
    assert registry(broker, workbook) == {}


@pytest.mark.parametrize("build, request_type, result_type", [
    (registration, "register_handler_request", "register_handler_result"),
    (unregistration, "unregister_handler_request", "unregister_handler_result")])
def test_a_refusal_of_the_addin_is_passed_on_and_changes_nothing(broker, workbook, stored, build, request_type,
                                                                 result_type):
    before = {("Sheet1", "onChanged"): {"module_name": "a", "function_name": "b", "object_type": "Worksheet"}}
    stored("registered_handlers", workbook, dict(before))

    async def scenario():
        addin = FakeAddin(broker.base_url, workbook)
        addin.script(request_type, reply={"error": "locked"})  # no "success"
        async with connected_in_order(addin, FakeIde(broker.base_url)) as (addin, ide):
            await ide.send(build(workbook, object_id="Sheet1"))
            await ide.wait_for(result_type, for_workbook(workbook))
            return received_for(ide, workbook)

    at_ide = asyncio.run(scenario())
    assert [(m["type"], m["success"]) for m in at_ide] == [(result_type, False)]  # no view pushed
    assert registry(broker, workbook) == before


def test_a_registration_field_that_is_not_text_ends_the_request_with_a_type_error(broker, workbook):
    async def scenario():
        async with connected_in_order(FakeAddin(broker.base_url, workbook), FakeIde(broker.base_url)) as (addin, ide):
            handler = broker.quastor.handle_register_handler("main_ide", registration(workbook, object_id=7))
            with pytest.raises(TypeError, match="argument 'object_id' must be str, not int"):
                await asyncio.wrap_future(asyncio.run_coroutine_threadsafe(handler, broker.loop))
            await relay_marker(ide, addin, workbook)
            return list(addin.received), received_for(ide, workbook)

    at_addin, at_ide = asyncio.run(scenario())
    assert types_of(at_addin) == ["ping", "get_event_config_request"] and at_ide == []


def moved(object_id, event_name="onChanged", object_type="Worksheet", function_name="on_change", **more):
    entry = {"object_type": object_type, "object_id": object_id, "event_name": event_name,
             "function_name": function_name, **more}
    return {key: value for key, value in entry.items() if value is not ...}


def registry_requests(addin):
    return [(m["type"].split("_")[0], m["object_id"], m.get("module_name"), m["is_com"])
            for m in addin.received if m.get("type") in ("register_handler_request", "unregister_handler_request")]


def test_a_rename_moves_each_listed_registration_and_skips_incomplete_entries(broker, workbook, broker_log):
    incomplete = moved("Sheet2", function_name=...)
    events = [moved("Sheet1"), incomplete, moved("ComBook", "BeforeSave", "ComWorkbook", is_com=True)]

    async def scenario():
        async with connected_in_order(FakeAddin(broker.base_url, workbook), FakeKernel(broker.base_url, workbook),
                             FakeIde(broker.base_url)) as (addin, kernel, ide):
            await ide.send(rename(workbook, events=events))
            await broker_log.wait_for("[BusinessLayer] Successfully updated event handlers for module rename")
            return registry_requests(addin), received_for(ide, workbook)

    requests, at_ide = asyncio.run(scenario())
    assert requests == [("unregister", "Sheet1", None, False), ("register", "Sheet1", "new_mod", False),
                        ("unregister", "ComBook", None, True), ("register", "ComBook", "new_mod", True)]
    assert "register_handler_result" not in types_of(at_ide) and "unregister_handler_result" not in types_of(at_ide)
    assert broker_log.lines(logging.WARNING) == ["[BusinessLayer] Skipping event with missing parameters: "
                                                 + str(incomplete)]
    assert "[BusinessLayer] Renaming module in 3 event handler(s): old_mod -> new_mod" in broker_log.lines(logging.INFO)
    assert registry(broker, workbook)[("Sheet1", "onChanged")]["module_name"] == "new_mod"
    assert registry(broker, workbook, is_com=True)[("ComBook", "BeforeSave")]["module_name"] == "new_mod"


def test_a_rename_goes_on_after_a_failed_step(broker, workbook, broker_log):
    """Every removal is refused and the first registration too: both entries are still tried."""
    addin = FakeAddin(broker.base_url, workbook)
    addin.script("unregister_handler_request", reply={"success": False})
    addin.script("register_handler_request", reply=lambda request: {"success": request["object_id"] != "Sheet1"})

    async def scenario():
        async with connected_in_order(addin, FakeIde(broker.base_url)) as (addin_peer, ide):
            await ide.send(rename(workbook, events=[moved("Sheet1"), moved("Sheet2")]))
            await broker_log.wait_for("[BusinessLayer] Successfully updated event handlers for module rename")
            return registry_requests(addin_peer)

    requests = asyncio.run(scenario())
    assert [step[:2] for step in requests] == [("unregister", "Sheet1"), ("register", "Sheet1"),
                                               ("unregister", "Sheet2"), ("register", "Sheet2")]
    assert list(registry(broker, workbook)) == [("Sheet2", "onChanged")]


@pytest.mark.parametrize("events", [..., [], None], ids=["absent", "empty", "null"])
def test_a_rename_without_events_only_logs(broker, workbook, broker_log, events):
    async def scenario():
        async with connected_in_order(FakeAddin(broker.base_url, workbook), FakeIde(broker.base_url)) as (addin, ide):
            await ide.send(rename(workbook, events=events))
            await relay_marker(ide, addin, workbook)
            return list(addin.received)

    at_addin = asyncio.run(scenario())
    assert types_of(at_addin) == ["ping", "get_event_config_request"]
    assert "[BusinessLayer] No events to update for module rename: old_mod -> new_mod" in broker_log.lines(logging.DEBUG)
    assert not broker_log.with_text("Renaming module in")


@pytest.mark.parametrize("bad_entry, refusal", [
    ({"function_name": 5}, "argument 'function_name' must be str, not int"),
    ({"object_type": ["Worksheet"]}, "argument 'object_type' must be str, not list"),
    ({"object_id": 12}, "argument 'object_id' must be str, not int"),
])
def test_a_rename_entry_that_is_not_text_ends_the_rename_before_its_registration_is_removed(
        broker, workbook, bad_entry, refusal):
    events = [moved("Sheet1"), dict(moved("Sheet2"), **bad_entry), moved("Sheet3")]

    async def scenario():
        async with connected_in_order(FakeAddin(broker.base_url, workbook), FakeIde(broker.base_url)) as (addin, ide):
            handler = broker.quastor.handle_rename_module_in_events("main_ide", rename(workbook, events=events))
            with pytest.raises(TypeError, match=refusal):
                await asyncio.wrap_future(asyncio.run_coroutine_threadsafe(handler, broker.loop))
            await relay_marker(ide, addin, workbook)
            return registry_requests(addin)

    # The first entry is moved; the malformed one keeps its registration; the rest is not reached.
    assert [step[:2] for step in asyncio.run(scenario())] == [("unregister", "Sheet1"), ("register", "Sheet1")]


@pytest.mark.parametrize("events", ["Sheet1", {"Sheet1": "onChanged"}, [moved("Sheet1"), "Sheet2"]],
                         ids=["text", "map", "entry not a map"])
def test_a_rename_with_malformed_events_ends_with_a_type_error(broker, workbook, events):
    handler = broker.quastor.handle_rename_module_in_events("main_ide", rename(workbook, events=events))
    with pytest.raises(TypeError, match="handle_rename_module_in_events"):
        broker.run(handler)


# The COM data of a workbook's kernel: (message type, field, table, log level, log text).
COM_REPORTS = [
    ("win32_event_definitions", "definitions", "win32_event_definitions", logging.INFO,
     "Stored Win32 event definitions for "),
    ("win32_workbook_tree_update", "tree", "win32_workbook_tree", logging.DEBUG, "Updated Win32 workbook tree for "),
]


@pytest.mark.parametrize("message_type, key, table, level, text", COM_REPORTS, ids=[r[0] for r in COM_REPORTS])
@pytest.mark.parametrize("value", [..., {"Sheet": []}], ids=["absent", "given"])
def test_a_kernels_com_report_replaces_the_stored_one_and_pushes_the_view(broker, workbook, broker_log, stored,
                                                                          message_type, key, table, level, text,
                                                                          value):
    stored(table, workbook, {"earlier": True})
    message = {"type": message_type}
    if value is not ...:
        message[key] = value

    async def scenario():
        async with connected_in_order(FakeKernel(broker.base_url, workbook), FakeIde(broker.base_url)) as (kernel, ide):
            await kernel.send(message)
            state = await ide.wait_for("event_manager_state", for_workbook(workbook))
            # Read while the kernel is connected: its departure removes the workbook's COM data.
            return state, broker.call(lambda: getattr(broker.manager, table)[workbook])

    state, now_stored = asyncio.run(scenario())
    assert state == {"type": "event_manager_state", "workbook_id": workbook, "view_model": []}
    assert now_stored == ({} if value is ... else value)
    assert broker_log.lines(level).count(text + workbook) == 1


def test_a_win32_workbook_shows_the_com_objects_its_kernel_reports(broker, workbook, stored):
    stored("workbook_tree", workbook, TREE)
    stored("event_definitions", workbook, DEFINITIONS)

    async def scenario():
        async with connected_in_order(FakeKernel(broker.base_url, workbook, query={"platform": "win32"}),
                             FakeIde(broker.base_url)) as (kernel, ide):
            await kernel.send({"type": "win32_workbook_tree_update", "tree": COM_TREE})
            await ide.wait_for("event_manager_state", for_workbook(workbook))
            await kernel.send({"type": "win32_event_definitions", "definitions": COM_DEFINITIONS})
            states = await ide.wait_for_count("event_manager_state", 2, for_workbook(workbook))
            return states[-1]

    view = asyncio.run(scenario())["view_model"]
    assert [node["id"] for node in view] == ["Book1", "ComBook"]
    assert [(event["name"], event["is_com"]) for event in view[1]["events"]] == [("BeforeSave", True)]


def test_com_reports_of_a_workbook_not_on_win32_are_stored_but_not_shown(broker, workbook, stored):
    stored("workbook_tree", workbook, TREE)
    stored("event_definitions", workbook, DEFINITIONS)

    async def scenario():
        async with connected_in_order(FakeKernel(broker.base_url, workbook), FakeIde(broker.base_url)) as (kernel, ide):
            await kernel.send({"type": "win32_workbook_tree_update", "tree": COM_TREE})
            state = await ide.wait_for("event_manager_state", for_workbook(workbook))
            stored_tree = await wait_until(lambda: broker.call(broker.manager.win32_workbook_tree.get, workbook),
                                           "the stored COM tree")
            return state, stored_tree

    state, stored_tree = asyncio.run(scenario())
    assert [node["id"] for node in state["view_model"]] == ["Book1"]
    assert stored_tree == COM_TREE
