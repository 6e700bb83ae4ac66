"""Dispatch of received frames: the 46-entry handler table, parse and shape
errors, unknown types, and the handlers' run on the GUI thread."""
from __future__ import annotations

import asyncio
import json
import logging
import threading

import pytest

from support.ide.qt_wait import flush_qt_calls, wait_until

from .client_helpers import starting

# The table: message type and handler, in the order of its entries.
HANDLER_TABLE = [
    ("watchdog_info", "_handle_watchdog_info"),
    ("workbook_connected", "_handle_workbook_connected"),
    ("workbook_disconnected", "_handle_workbook_disconnected"),
    ("workbook_name_changed", "_handle_workbook_name_changed"),
    ("workbook_list", "_handle_workbook_list"),
    ("module_content", "_handle_module_content"),
    ("module_deleted", "_handle_module_deleted"),
    ("module_saved", "_handle_module_saved"),
    ("module_list", "_handle_module_list"),
    ("all_modules", "_handle_all_modules"),
    ("pip_output", "_handle_pip_output"),
    ("get_package_versions_response", "_handle_package_versions_response"),
    ("get_package_extras_response", "_handle_package_extras_response"),
    ("get_package_info_response", "_handle_package_info_response"),
    ("workbook_packages_update", "_handle_workbook_packages_update"),
    ("package_install_progress", "_handle_package_install_progress"),
    ("package_installation_complete", "_handle_package_installation_complete"),
    ("resolved_deps_response", "_handle_resolved_deps_response"),
    ("package_paths_updated", "_handle_package_paths_updated"),
    ("stdout", "_handle_stdout"),
    ("stderr", "_handle_stderr"),
    ("result_output", "_handle_result_output"),
    ("execution_result", "_handle_execution_result"),
    ("completion_response", "_handle_completion_response"),
    ("signature_help_response", "_handle_signature_help_response"),
    ("hover_response", "_handle_hover_response"),
    ("diagnostic_response", "_handle_diagnostic_response"),
    ("event_manager_state", "_handle_event_manager_state"),
    ("register_handler_result", "_handle_register_handler_result"),
    ("unregister_handler_result", "_handle_unregister_handler_result"),
    ("save_event_config_response", "_handle_save_event_config_response"),
    ("validate_handler_response", "_handle_validate_handler_response"),
    ("published_functions_state", "_handle_published_functions_state"),
    ("object_registry_update", "_handle_object_registry_update"),
    ("object_registry_response", "_handle_object_registry_response"),
    ("debug_paused", "_handle_debug_paused"),
    ("debug_exception", "_handle_debug_exception"),
    ("debug_resumed", "_handle_debug_resumed"),
    ("debug_terminated", "_handle_debug_terminated"),
    ("debug_evaluate_result", "_handle_debug_evaluate_result"),
    ("all_settings_response", "_handle_all_settings_response"),
    ("settings_response", "_handle_settings_response"),
    ("setting_saved", "_handle_setting_saved"),
    ("show_ide", "_handle_show_ide"),
    ("message_ide", "_handle_message_ide"),
    ("log_to_console", "_handle_log_to_console"),
]


def dispatch(client, frame: str) -> None:
    """Runs the dispatcher on a frame, as the receive loop does, then lets the GUI thread run."""
    asyncio.run(client._handle_message(frame))
    flush_qt_calls()


# ----- the table ------------------------------------------------------------------------------


def test_table_has_the_46_entries_in_order_bound_to_the_client(make_client):
    client = make_client()
    table = client.MESSAGE_HANDLERS
    assert [(message_type, handler.__name__) for message_type, handler in table.items()] == HANDLER_TABLE
    assert all(handler.__self__ is client for handler in table.values())


def test_every_client_has_its_own_table(make_client):
    first, second = make_client(), make_client()
    assert first.MESSAGE_HANDLERS is not second.MESSAGE_HANDLERS
    assert all(handler.__self__ is second for handler in second.MESSAGE_HANDLERS.values())
    first.MESSAGE_HANDLERS.clear()
    assert len(second.MESSAGE_HANDLERS) == 46


@pytest.mark.parametrize("message_type, handler", HANDLER_TABLE)
def test_each_handler_runs_on_the_gui_thread_and_checks_its_message(make_client, caplog, message_type, handler):
    client = make_client()
    worker = threading.Thread(target=client.MESSAGE_HANDLERS[message_type], args=("not a map",))
    worker.start()
    worker.join()  # the call was only posted; it runs, and fails, on this GUI thread
    flush_qt_calls()
    [record] = [r for r in caplog.records if r.name == "vexolt_master.ide.gui.qt_thread"]
    assert record.thread == threading.get_ident()
    assert str(record.exc_info[1]) == "%s() argument 'data' must be dict, not str" % handler


def test_handlers_of_a_received_message_touch_the_window_only_on_the_gui_thread(server, make_client, window):
    client = make_client(server.port)
    client.start()
    connection = server.wait_connection()
    for message in (
        {"type": "workbook_connected", "workbook_id": "wb1", "name": "Book1", "modules": {"m": "x = 1"}},
        {"type": "stdout", "content": "printed"},
        {"type": "register_handler_result", "object_id": "Sheet1", "event_name": "Change", "success": True},
        {"type": "debug_terminated", "workbook_id": "wb1"},
    ):
        server.send(connection, message)
    wait_until(lambda: window.calls_named("_handle_debug_terminated"), what="the last handler")
    assert window.calls_off_gui_thread() == []
    assert window.calls_named("project_explorer.add_workbook") == [("project_explorer.add_workbook", ("wb1", "Book1"), {})]


# ----- frames that cannot be dispatched ---------------------------------------------------------------


def parse_error_text(frame: str) -> str:
    try:
        json.loads(frame)
    except json.JSONDecodeError as error:
        return str(error)
    raise AssertionError("frame is valid JSON")


@pytest.mark.parametrize("frame", ["not json", '{"type": "stdout"', ""])
def test_invalid_json_logs_the_parser_text_without_traceback(make_client, logs, frame):
    client = make_client()
    dispatch(client, frame)
    [record] = logs.records()
    assert (record.levelno, record.getMessage()) == (logging.ERROR, "[Tiven] Failed to parse message: " + parse_error_text(frame))
    assert record.exc_info is None


@pytest.mark.parametrize(
    "frame, text",
    [
        ("[1, 2]", "'list' object has no attribute 'get'"),
        ('"text"', "'str' object has no attribute 'get'"),
        ("42", "'int' object has no attribute 'get'"),
        ('{"type": ["stdout"]}', "unhashable type: 'list'"),
        ('{"type": "stdout", "request_id": {"a": 1}}', "unhashable type: 'dict'"),
    ],
)
def test_message_that_is_not_a_usable_object_logs_an_error_with_traceback(make_client, logs, frame, text):
    client = make_client()
    dispatch(client, frame)
    [record] = logs.records()
    assert (record.levelno, record.getMessage()) == (logging.ERROR, "[Tiven] Error handling message: " + text)
    assert record.exc_info is not None and record.exc_info[1] is not None


@pytest.mark.parametrize(
    "message, type_text",
    [
        ({"type": "ping"}, "ping"),
        ({"no_type": 1}, "None"),
        ({"type": None}, "None"),
        ({"type": 7}, "7"),
    ]
    + [
        ({"type": t}, t)
        for t in (
            "kill_kernel_response", "function_at_position_result", "list_functions_result",
            "validate_syntax_result", "event_execution_result", "streaming_function_result", "execution_error",
        )
    ],
)
def test_type_without_a_handler_is_dropped_with_a_warning(make_client, window, logs, message, type_text):
    client = make_client()
    dispatch(client, json.dumps(message))
    [record] = logs.records()
    assert (record.levelno, record.getMessage()) == (logging.WARNING, "[Tiven] No handler for message type: " + type_text)
    assert window.calls == []


def test_reply_with_an_id_nobody_waits_for_goes_to_its_handler(make_client, window):
    client = make_client()
    dispatch(client, json.dumps({"type": "stdout", "content": "hi", "request_id": "unknown"}))
    assert [c[1][0] for c in window.calls_named("log_to_console")] == ["hi"]


def test_connection_stays_open_after_bad_frames(server, make_client, window, logs):
    client = make_client(server.port)
    client.start()
    connection = server.wait_connection()
    server.send_raw(connection, "not json")
    server.send_raw(connection, "[1]")
    server.send(connection, {"type": "stdout", "content": "still here"})
    wait_until(lambda: any(c[1][0] == "still here" for c in window.calls_named("log_to_console")), what="stdout")
    logs.wait_for_lines_blocking(starting("[Tiven] Failed to parse message: "))
    logs.wait_for_lines_blocking(starting("[Tiven] Error handling message: "))
    assert len(server.connections) == 1 and client.connected


def test_try_handle_response_answers_whether_the_message_was_taken(make_client):
    client = make_client()
    taken = []
    request_id = client.send_and_wait_response({"type": "ask"}, taken.append, "answer")
    assert client._try_handle_response({"type": "other", "request_id": request_id}) is False
    assert client._try_handle_response({"type": "answer"}) is False
    assert client._try_handle_response({"type": "answer", "request_id": request_id}) is True
    assert client._try_handle_response({"type": "answer", "request_id": request_id}) is False
    flush_qt_calls()
    assert taken == [{"type": "answer", "request_id": request_id}]
