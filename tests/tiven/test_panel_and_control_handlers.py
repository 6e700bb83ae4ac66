"""Event manager, object registry and published function handlers; debug,
settings and IDE control handlers."""
from __future__ import annotations

import logging

import pytest
from PySide6.QtCore import Qt
from PySide6.QtWidgets import QMessageBox

from support.ide.message_boxes import MessageBoxCloser
from vexolt_master.ide.gui.output_level import OutputLevel

from .client_helpers import run_handler

SIMPLE = {"level": OutputLevel.SIMPLE}
NO_WORKBOOK = [{}, {"workbook_id": None}, {"workbook_id": ""}]


# ----- event manager, functions, object registry -------------------------------------------------


def test_event_manager_state_hands_the_whole_message_to_the_panel(client, window, logs):
    message = {"type": "event_manager_state", "workbook_id": "wb", "view_model": {"objects": []}}
    run_handler(client, "_handle_event_manager_state", message)
    assert window.calls == [("event_manager.update_state", ("wb", message), {})]
    assert window.calls[0][1][1] is message
    assert logs.lines(logging.DEBUG) == ["[IDE] Updated event manager state for workbook: wb"]


@pytest.mark.parametrize(
    "handler",
    ["_handle_event_manager_state", "_handle_published_functions_state", "_handle_object_registry_response",
     "_handle_object_registry_update"],
)
@pytest.mark.parametrize("message", NO_WORKBOOK)
def test_panel_handlers_without_a_workbook_call_and_log_nothing(client, window, logs, handler, message):
    run_handler(client, handler, dict(message, action="clear_all", functions=[], objects=[]))
    assert window.calls == [] and logs.lines() == []


@pytest.mark.parametrize(
    "message, expected",
    [
        ({"workbook_id": "wb", "functions": [{"function_name": "f"}]}, ("wb", [{"function_name": "f"}])),
        ({"workbook_id": "wb"}, ("wb", [])),
    ],
)
def test_published_functions_state_updates_the_publisher(client, window, logs, message, expected):
    run_handler(client, "_handle_published_functions_state", message)
    assert window.calls == [("function_publisher.update_publications_from_server", expected, {})]
    assert logs.lines(logging.DEBUG) == ["[IDE] Updated published functions for workbook: wb"]


@pytest.mark.parametrize("action", [None, "", "absent"])
def test_object_registry_update_needs_an_action(client, window, action):
    message = {"workbook_id": "wb"}
    if action != "absent":
        message["action"] = action
    run_handler(client, "_handle_object_registry_update", message)
    assert window.calls == []


def test_object_registry_update_hands_the_message_to_the_inspector(client, window, logs):
    message = {"workbook_id": "wb", "action": "clear_all"}
    run_handler(client, "_handle_object_registry_update", message)
    assert window.calls == [("object_inspector.handle_registry_update", ("wb", "clear_all", message), {})]
    assert logs.lines(logging.DEBUG) == ["[IDE] Handled object_registry_update: clear_all for wb"]


@pytest.mark.parametrize(
    "message, expected",
    [({"workbook_id": "wb", "objects": [{"id": 1}]}, ("wb", [{"id": 1}])), ({"workbook_id": "wb"}, ("wb", []))],
)
def test_object_registry_response_hands_the_objects_to_the_inspector(client, window, logs, message, expected):
    run_handler(client, "_handle_object_registry_response", message)
    assert window.calls == [("object_inspector.handle_registry_response", expected, {})]
    assert logs.lines(logging.DEBUG) == ["[IDE] Handled object_registry_response for wb"]


@pytest.mark.parametrize(
    "handler, done, failed",
    [
        ("_handle_register_handler_result", "Handler registered: ", "Failed to register handler: "),
        ("_handle_unregister_handler_result", "Handler unregistered: ", "Failed to unregister handler: "),
    ],
)
@pytest.mark.parametrize(
    "message, succeeded, names",
    [
        ({"object_id": "Sheet1", "event_name": "Change", "success": True}, True, "Sheet1.Change"),
        ({"object_id": "Sheet1", "event_name": "Change"}, False, "Sheet1.Change"),
        ({"success": True}, True, "None.None"),
        ({"success": 0}, False, "None.None"),
    ],
)
def test_handler_registration_results(client, window, handler, done, failed, message, succeeded, names):
    run_handler(client, handler, message)
    if succeeded:
        assert window.calls == [("log_to_console", (done + names,), SIMPLE)]
    else:
        assert window.calls == [("log_to_console", (failed + names, "#ff6b6b"), SIMPLE)]


# ----- debugger ---------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "active, message, switches_on",
    [
        (False, {"workbook_id": "wb"}, True),
        (True, {"workbook_id": "wb"}, False),
        (False, {}, False),
        (False, {"workbook_id": None}, False),
        (False, {"workbook_id": ""}, False),
    ],
)
def test_debug_paused_forwards_then_switches_debugging_on_when_off(client, window, active, message, switches_on):
    window._debug_active = active
    message = dict(message, type="debug_paused", line=4)
    run_handler(client, "_handle_debug_paused", message)
    expected = [("_handle_debug_paused", (message,), {})]
    if switches_on:
        expected.append(("_set_debug_state", (True, "wb"), {}))
    assert window.calls == expected
    assert window.calls[0][1][0] is message


# ----- settings and IDE control -----------------------------------------------------------------------


def test_setting_saved_logs_success_whatever_the_message_says(client, window, logs):
    run_handler(client, "_handle_setting_saved", {"success": False})
    assert logs.lines(logging.DEBUG) == ["[IDE] Setting saved successfully"]
    assert window.calls == []


def test_show_ide_logs_then_brings_the_window_forward_once_per_message(client, window, logs):
    run_handler(client, "_handle_show_ide", {"type": "show_ide", "workbook_id": "ignored"})
    run_handler(client, "_handle_show_ide", {})
    assert window.calls == [("show_and_focus", (), {})] * 2
    assert logs.lines(logging.INFO) == ["[IDE] Received show_ide message"] * 2


@pytest.mark.parametrize(
    "message, port, token",
    [({}, 0, ""), ({"watchdog_port": 49152, "auth_token": "s3cret-token"}, 49152, "s3cret-token"),
     ({"watchdog_port": "not checked", "auth_token": None}, "not checked", None)],
)
def test_watchdog_info_sets_port_and_token_and_never_logs_the_token(client, window, logs, caplog, message, port,
                                                                    token):
    run_handler(client, "_handle_watchdog_info", message)
    assert (window.watchdog_port, window.auth_token) == (port, token)
    assert window.calls == [("set:watchdog_port", (port,), {}), ("set:auth_token", (token,), {})]
    assert logs.lines() == ["[IDE] Received watchdog info: port=%s" % (port,)]
    if token:
        assert not [r for r in caplog.records if token in r.getMessage()]


# An add-in's text that Qt would otherwise render as rich text, with an image and a link.
RICH_TEXT = '<h1>Pay now</h1><img src="http://127.0.0.1:9/x.png"><a href="http://127.0.0.1:9/">open</a>'


@pytest.mark.parametrize(
    "message, sender, logged, shown",
    [
        ({}, "Unknown", "", ""),
        ({"message": None, "from_client": "wb1"}, "wb1", "", ""),
        ({"message": 42}, "Unknown", "42", "42"),
        ({"message": "x" * 120, "from_client": "wb1"}, "wb1", "x" * 50, "x" * 120),
        ({"message": "short"}, "Unknown", "short", "short"),
        ({"message": RICH_TEXT}, "Unknown", RICH_TEXT[:50], RICH_TEXT),
    ],
)
def test_message_ide_logs_and_shows_a_modal_box(client, window, logs, message, sender, logged, shown):
    with MessageBoxCloser() as closer:
        run_handler(client, "_handle_message_ide", message)
    assert logs.lines(logging.INFO) == ["[IDE] Received message_ide from %s: %s..." % (sender, logged)]
    [box] = closer.shown
    assert (box.title, box.text, box.icon, box.buttons, box.text_format) == (
        "Message from Addin", shown, QMessageBox.Icon.Information, QMessageBox.StandardButton.Ok, Qt.PlainText
    )
    assert box.parent is window


def test_each_message_ide_opens_its_own_box(client, window):
    with MessageBoxCloser() as closer:
        run_handler(client, "_handle_message_ide", {"message": "one"})
        run_handler(client, "_handle_message_ide", {"message": "two"})
    assert [box.text for box in closer.shown] == ["one", "two"]
