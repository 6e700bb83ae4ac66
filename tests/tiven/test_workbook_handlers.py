"""Workbook and module handlers: the explorer, names in every panel, the
shared module caches, editor tabs and a waiting debugger line."""
from __future__ import annotations

import logging

import pytest

from support.ide.qt_wait import wait_until
from vexolt_master.ide.gui.output_level import OutputLevel

from .client_helpers import raw_method, run_handler

DETAILED = {"level": OutputLevel.DETAILED}


def console(text):
    return ("log_to_console", (text,), DETAILED)


# ----- workbook_connected -------------------------------------------------------------------


def test_workbook_connected_shows_the_workbook_and_shares_its_module_map(client, window):
    modules = {"alpha": "a = 1", "beta": "b = 2"}
    message = {"type": "workbook_connected", "workbook_id": "wb1", "name": "Book1", "modules": modules}
    run_handler(client, "_handle_workbook_connected", message)
    assert window.calls == [
        ("project_explorer.add_workbook", ("wb1", "Book1"), {}),
        ("project_explorer.set_modules", ("wb1", ["alpha", "beta"]), {}),
        ("event_manager.set_module_cache", ("wb1", modules), {}),
        console("Workbook connected: Book1"),
    ]
    assert window._module_cache["wb1"] is modules
    assert window.event_manager._module_cache["wb1"] is modules


@pytest.mark.parametrize("extra", [{"modules": {}}, {}])
def test_workbook_connected_with_an_empty_name_and_no_modules(client, window, extra):
    run_handler(client, "_handle_workbook_connected", dict({"workbook_id": "wb1", "name": ""}, **extra))
    assert window.names() == ["project_explorer.add_workbook", "event_manager.set_module_cache", "log_to_console"]
    assert window.calls[0][1] == ("wb1", "")
    assert window.calls[-1] == console("Workbook connected: wb1")
    assert window._module_cache == {"wb1": {}} and window.event_manager._module_cache == {"wb1": {}}


@pytest.mark.parametrize("workbook_id", [None, "", "absent"])
def test_workbook_connected_without_a_workbook_id_does_nothing(client, window, workbook_id):
    message = {"name": "Book1", "modules": {"m": ""}}
    if workbook_id != "absent":
        message["workbook_id"] = workbook_id
    run_handler(client, "_handle_workbook_connected", message)
    assert window.calls == []


def test_workbook_connected_with_modules_that_are_not_a_map_fails_even_without_an_id(client, window):
    with pytest.raises(AttributeError):
        raw_method(client, "_handle_workbook_connected")({"modules": ["not", "a", "map"]})
    assert window.calls == []


# ----- workbook_disconnected ----------------------------------------------------------------------


def fill_caches(window, workbook_id):
    window._module_cache[workbook_id] = {"m": "x"}
    window.event_manager._module_cache[workbook_id] = {"m": "x"}
    window._synced_module_hashes[workbook_id] = {"m": "hash"}


@pytest.mark.parametrize("debugged, stops", [("wb1", True), ("wb2", False), (None, False)])
def test_workbook_disconnected_removes_the_workbook_everywhere(client, window, logs, debugged, stops):
    fill_caches(window, "wb1")
    fill_caches(window, "wb2")
    window._debug_active = debugged is not None
    window._current_debug_workbook = debugged
    run_handler(client, "_handle_workbook_disconnected", {"workbook_id": "wb1"})
    expected = ["_debug_stop"] if stops else []
    expected += ["project_explorer.remove_workbook", "_close_tabs_for_workbook", "log_to_console"]
    assert window.names() == expected
    assert window.calls[-1] == console("Workbook disconnected: wb1")
    assert "wb1" not in window._module_cache and "wb1" not in window.event_manager._module_cache
    assert "wb1" not in window._synced_module_hashes and "wb2" in window._synced_module_hashes
    stopping = "[IDE] Stopping debugger - workbook wb1 disconnected"
    assert (stopping in logs.lines(logging.INFO)) is stops


def test_workbook_disconnected_of_an_unknown_workbook_and_without_an_id(client, window):
    run_handler(client, "_handle_workbook_disconnected", {"workbook_id": "never_seen"})
    assert window.calls[-1] == console("Workbook disconnected: never_seen")
    window.clear_calls()
    run_handler(client, "_handle_workbook_disconnected", {"workbook_id": ""})
    assert window.calls == []


# ----- workbook_name_changed ------------------------------------------------------------------------


def test_workbook_name_changed_renames_in_every_panel(client, window):
    run_handler(client, "_handle_workbook_name_changed", {"workbook_id": "wb1", "old_name": "A", "new_name": "B"})
    assert window.calls == [
        ("_update_workbook_name", ("wb1", "B"), {}),
        ("event_manager.update_workbook_name", ("wb1", "B"), {}),
        ("function_publisher.update_workbook_name", ("wb1", "B"), {}),
        ("object_inspector.update_workbook_name", ("wb1", "B"), {}),
        ("package_manager.update_workbook_name", ("wb1", "B"), {}),
        console("Workbook renamed: A -> B"),
    ]


def test_workbook_name_changed_without_old_name_writes_none(client, window):
    run_handler(client, "_handle_workbook_name_changed", {"workbook_id": "wb1", "new_name": "B"})
    assert window.calls[-1] == console("Workbook renamed: None -> B")


@pytest.mark.parametrize("message", [{"workbook_id": "wb1", "old_name": "A"}, {"new_name": "B"}, {"workbook_id": "", "new_name": "B"}])
def test_workbook_name_changed_needs_id_and_new_name(client, window, message):
    run_handler(client, "_handle_workbook_name_changed", message)
    assert window.calls == []


# ----- workbook_list ------------------------------------------------------------------------------------


def calls_for(window, workbook_id):
    return [call for call in window.calls if call[1][:1] == (workbook_id,)]


def test_workbook_list_adds_new_removes_gone_and_leaves_shown_ones_alone(client, window):
    window.project_explorer._workbook_items.update({"wbA": "A", "wbGone": "Gone"})
    fill_caches(window, "wbGone")
    fill_caches(window, "wbA")
    new_modules = {"x": "1", "y": "2"}
    workbooks = [
        {"id": "wbA", "name": "Renamed elsewhere", "modules": {"other": ""}},
        {"id": None, "name": "skipped"},
        {"name": "no id either"},
        "wbBare",
        {"id": "wbNew", "name": "New", "modules": new_modules},
    ]
    run_handler(client, "_handle_workbook_list", {"workbooks": workbooks})

    assert calls_for(window, "wbA") == []
    assert calls_for(window, "wbBare") == [
        ("set_workbook_name", ("wbBare", None), {}),
        ("project_explorer.add_workbook", ("wbBare", None), {}),
    ]
    assert calls_for(window, "wbNew") == [
        ("set_workbook_name", ("wbNew", "New"), {}),
        ("project_explorer.add_workbook", ("wbNew", "New"), {}),
        ("project_explorer.set_modules", ("wbNew", ["x", "y"]), {}),
    ]
    assert calls_for(window, "wbGone") == [("project_explorer.remove_workbook", ("wbGone",), {})]
    assert window._module_cache["wbNew"] is new_modules and window._module_cache["wbBare"] == {}
    assert "wbGone" not in window._module_cache and "wbGone" not in window._synced_module_hashes
    assert "wbGone" in window.event_manager._module_cache  # not the list's business
    assert "wbNew" not in window.event_manager._module_cache
    assert window.calls[-1] == console("Received workbook list: 5 workbooks")


def test_workbook_list_without_workbooks_removes_every_shown_workbook(client, window):
    window.project_explorer._workbook_items.update({"wb1": "1", "wb2": "2"})
    run_handler(client, "_handle_workbook_list", {"type": "workbook_list"})
    assert sorted(args[0] for _n, args, _k in window.calls_named("project_explorer.remove_workbook")) == ["wb1", "wb2"]
    assert window.calls[-1] == console("Received workbook list: 0 workbooks")


def test_workbook_list_later_entry_with_the_same_id_wins(client, window):
    run_handler(client, "_handle_workbook_list", {"workbooks": [{"id": "wb", "name": "first"}, {"id": "wb", "name": "second"}]})
    assert window.calls_named("project_explorer.add_workbook") == [("project_explorer.add_workbook", ("wb", "second"), {})]
    assert window.calls[-1] == console("Received workbook list: 2 workbooks")


# ----- module_content ------------------------------------------------------------------------------------


def test_module_content_opens_the_tab_and_extends_the_shared_map(client, window):
    shared = {"old": "o = 1"}
    window._module_cache["wb1"] = shared
    run_handler(client, "_handle_module_content", {"workbook_id": "wb1", "module_name": "m", "code": "x = 1"})
    assert window.calls == [
        ("event_manager.set_module_cache", ("wb1", shared), {}),
        ("add_editor_tab", ("m", "x = 1", "wb1"), {}),
        console("Opened module: m"),
    ]
    assert window._module_cache["wb1"] is shared and shared == {"old": "o = 1", "m": "x = 1"}
    assert window.event_manager._module_cache["wb1"] is shared


def test_module_content_with_empty_code_opens_an_empty_tab(client, window):
    run_handler(client, "_handle_module_content", {"workbook_id": "wb1", "module_name": "m", "code": ""})
    assert window._module_cache == {"wb1": {"m": ""}}
    assert ("add_editor_tab", ("m", "", "wb1"), {}) in window.calls


@pytest.mark.parametrize(
    "message, name",
    [
        ({"workbook_id": "wb1", "module_name": "m"}, "m"),
        ({"workbook_id": "wb1", "module_name": "m", "code": None}, "m"),
        ({"module_name": "m"}, "m"),
        ({"workbook_id": "wb1"}, "None"),
    ],
)
def test_module_content_without_code_reports_module_not_found(client, window, message, name):
    run_handler(client, "_handle_module_content", message)
    assert window.calls == [("log_to_console", ("Module not found: " + name, "#ff6b6b"), DETAILED)]


@pytest.mark.parametrize("message", [{"module_name": "m", "code": "x"}, {"workbook_id": "wb1", "code": "x"}])
def test_module_content_with_code_but_no_workbook_or_module_does_nothing(client, window, message):
    run_handler(client, "_handle_module_content", message)
    assert window.calls == []


@pytest.mark.parametrize("tab_suffix", [".py", ""])
def test_module_content_shows_the_waiting_debugger_line_in_the_matching_tab(client, window, tab_suffix):
    window.TAB_SUFFIX = tab_suffix
    window.add_editor_tab("m", "other workbook", "wb2")  # same title, another workbook
    window._pending_debug_line = {"workbook_id": "wb1", "module_name": "m", "line": 2}
    window.clear_calls()
    run_handler(client, "_handle_module_content", {"workbook_id": "wb1", "module_name": "m", "code": "a\nb\nc"})
    wait_until(lambda: window.calls_named("editor.set_debug_line"), what="the delayed debug line")
    editor = window._current_debug_editor
    assert (editor.workbook_id, editor.module_name, editor.debug_line) == ("wb1", "m", 2)
    assert window.calls_named("editor.set_debug_line") == [("editor.set_debug_line", (2,), {})]
    assert window.calls_named("set:_pending_debug_line") == [("set:_pending_debug_line", (None,), {})]
    assert window._pending_debug_line is None


@pytest.mark.parametrize(
    "pending",
    [{"workbook_id": "wb1", "module_name": "other", "line": 3}, {"workbook_id": "wb9", "module_name": "m", "line": 3}],
)
def test_debugger_line_for_another_module_or_workbook_stays_waiting(client, window, pending):
    window._pending_debug_line = pending
    run_handler(client, "_handle_module_content", {"workbook_id": "wb1", "module_name": "m", "code": "x"})
    assert window._pending_debug_line is pending
    assert window.calls_named("set:_current_debug_editor") == []


def test_debugger_line_for_this_module_is_consumed_even_without_a_matching_tab(client, window):
    window.TAB_SUFFIX = ".txt"  # the title then names no module
    window._pending_debug_line = {"workbook_id": "wb1", "module_name": "m", "line": 1}
    run_handler(client, "_handle_module_content", {"workbook_id": "wb1", "module_name": "m", "code": "x"})
    assert window._pending_debug_line is None
    assert window.calls_named("set:_current_debug_editor") == []


def test_debugger_record_without_its_keys_fails_after_the_tab_opened(client, window):
    window._pending_debug_line = {"workbook_id": "wb1"}
    with pytest.raises(KeyError):
        raw_method(client, "_handle_module_content")({"workbook_id": "wb1", "module_name": "m", "code": "x"})
    assert window.names()[-1] == "log_to_console"


# ----- module_saved, module_deleted, module_list, all_modules ---------------------------------------


@pytest.mark.parametrize(
    "handler, message, level, text",
    [
        ("_handle_module_saved", {"module_name": "m", "success": False}, logging.DEBUG, "Module 'm' saved to Business Layer"),
        ("_handle_module_deleted", {"module_name": "m", "success": True}, logging.DEBUG,
         "Module 'm' deleted from Business Layer"),
        ("_handle_module_deleted", {"module_name": "m"}, logging.WARNING, "Failed to delete module 'm' from Business Layer"),
        ("_handle_module_deleted", {"success": False}, logging.WARNING, "Failed to delete module 'None' from Business Layer"),
    ],
)
def test_module_saved_and_deleted_only_log(client, window, logs, handler, message, level, text):
    run_handler(client, handler, message)
    assert logs.lines(level) == [text]
    assert window.calls == []


@pytest.mark.parametrize(
    "message, calls",
    [
        ({"workbook_id": "wb1", "modules": ["a", "b"]}, [("project_explorer.set_modules", ("wb1", ["a", "b"]), {})]),
        ({"workbook_id": "wb1"}, [("project_explorer.set_modules", ("wb1", []), {})]),
        ({"modules": ["a"]}, []),
    ],
)
def test_module_list_replaces_the_explorers_list(client, window, message, calls):
    run_handler(client, "_handle_module_list", message)
    assert window.calls == calls


def test_all_modules_refreshes_both_caches_and_the_explorer(client, window):
    modules = {"a": "1", "b": "2"}
    run_handler(client, "_handle_all_modules", {"workbook_id": "wb1", "modules": modules})
    assert window.calls == [
        ("event_manager.set_module_cache", ("wb1", modules), {}),
        ("project_explorer.set_modules", ("wb1", ["a", "b"]), {}),
    ]
    assert window._module_cache["wb1"] is modules


@pytest.mark.parametrize("message", [{"workbook_id": "wb1", "modules": {}}, {"workbook_id": "wb1"}, {"modules": {"a": ""}}])
def test_all_modules_without_workbook_or_modules_does_nothing(client, window, message):
    run_handler(client, "_handle_all_modules", message)
    assert window.calls == [] and window._module_cache == {}
