"""Package handlers and console output handlers."""
from __future__ import annotations

import logging

import pytest

from vexolt_master.ide.gui.output_level import OutputLevel

from .client_helpers import raw_method, run_handler

SIMPLE = {"level": OutputLevel.SIMPLE}
DETAILED = {"level": OutputLevel.DETAILED}

# Handlers that hand the very message to the window operation of the same name.
FORWARDERS = [
    "_handle_pip_output", "_handle_package_versions_response", "_handle_package_extras_response",
    "_handle_package_info_response", "_handle_package_paths_updated",
    "_handle_completion_response", "_handle_signature_help_response", "_handle_hover_response",
    "_handle_diagnostic_response", "_handle_save_event_config_response", "_handle_validate_handler_response",
    "_handle_debug_exception", "_handle_debug_resumed", "_handle_debug_terminated",
    "_handle_debug_evaluate_result", "_handle_all_settings_response", "_handle_settings_response",
]


@pytest.mark.parametrize("handler", FORWARDERS)
def test_forwarding_handler_passes_the_very_message_and_reads_nothing(client, window, handler):
    message = {"type": "anything", "workbook_id": None, "nested": {"kept": [1]}}
    run_handler(client, handler, message)
    assert window.calls == [(handler, (message,), {})]
    assert window.calls[0][1][0] is message


# ----- packages ---------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "message, emitted, paths_text",
    [
        (
            {"workbook_id": "wb", "packages": [{"name": "numpy"}], "package_errors": {"numpy": ["e"]},
             "python_paths": ["/a", "/b"]},
            ("wb", [{"name": "numpy"}], {"numpy": ["e"]}, ["/a", "/b"]),
            "['/a', '/b']",
        ),
        ({"workbook_id": "wb", "packages": []}, ("wb", [], {}, None), "None"),
        ({"workbook_id": "wb", "packages": None}, ("wb", None, None, None), "None"),
        ({"workbook_id": "wb", "package_errors": {"x": []}}, ("wb", None, {"x": []}, None), "None"),
        ({}, ("", None, None, None), "None"),  # the signal's text argument turns a null id into ""
    ],
)
def test_workbook_packages_update_logs_and_emits_the_caches(client, window, logs, message, emitted, paths_text):
    run_handler(client, "_handle_workbook_packages_update", message)
    assert window.calls == [("package_manager.update_caches", emitted, {})]
    workbook_text = str(message.get("workbook_id"))
    assert logs.lines(logging.INFO) == [
        "[PYTHON_PATH] Received workbook_packages_update for " + workbook_text,
        "[PYTHON_PATH] python_paths in message: " + paths_text,
    ]


@pytest.mark.parametrize(
    "shown, message, panel_calls",
    [
        ("wb", {"status": "installing"},
         [("update_package_status", ("numpy", "installing", "")), ("log_pip_output", ("Installing numpy...",))]),
        ("other", {"status": "installed"}, [("log_pip_output", ("Successfully installed numpy",))]),
        ("wb", {"status": "error"},
         [("update_package_status", ("numpy", "error", "")), ("log_pip_output", ("Error installing numpy: ",))]),
        ("other", {"status": "error", "error": "no wheel"}, [("log_pip_output", ("Error installing numpy: no wheel",))]),
        ("wb", {"status": "resolving"}, [("update_package_status", ("numpy", "resolving", ""))]),
    ],
)
def test_package_install_progress(client, window, shown, message, panel_calls):
    window.package_manager.current_workbook = shown
    run_handler(client, "_handle_package_install_progress", dict({"workbook_id": "wb", "package_name": "numpy"}, **message))
    assert window.calls == [("package_manager.get_current_workbook", (), {})] + [
        ("package_manager." + name, args, {}) for name, args in panel_calls
    ]


@pytest.mark.parametrize("missing", ["workbook_id", "package_name", "status"])
def test_package_install_progress_needs_workbook_package_and_status(client, window, missing):
    message = {"workbook_id": "wb", "package_name": "numpy", "status": "installing"}
    message[missing] = ""
    run_handler(client, "_handle_package_install_progress", message)
    assert window.calls == []


@pytest.mark.parametrize(
    "shown, message, expected",
    [
        ("wb", {"workbook_id": "wb"}, [("package_manager.log_pip_output_colored", ("Installation complete.", "#2ECC71"), {})]),
        ("wb", {"workbook_id": "wb", "message": "All 3 installed"},
         [("package_manager.log_pip_output_colored", ("All 3 installed", "#2ECC71"), {})]),
        ("other", {"workbook_id": "wb"}, []),
    ],
)
def test_package_installation_complete_for_the_shown_workbook_only(client, window, shown, message, expected):
    window.package_manager.current_workbook = shown
    run_handler(client, "_handle_package_installation_complete", message)
    assert window.calls == [("package_manager.get_current_workbook", (), {})] + expected


@pytest.mark.parametrize(
    "shown, message, expected",
    [
        ("wb", {"workbook_id": "wb"}, [("package_manager.show_resolved_deps_popup", ([],), {})]),
        ("wb", {"workbook_id": "wb", "deps": [{"name": "six"}]},
         [("package_manager.show_resolved_deps_popup", ([{"name": "six"}],), {})]),
        ("other", {"workbook_id": "wb", "deps": []}, []),
    ],
)
def test_resolved_deps_response_for_the_shown_workbook_only(client, window, shown, message, expected):
    window.package_manager.current_workbook = shown
    run_handler(client, "_handle_resolved_deps_response", message)
    assert window.calls == [("package_manager.get_current_workbook", (), {})] + expected


@pytest.mark.parametrize("handler", ["_handle_package_installation_complete", "_handle_resolved_deps_response"])
def test_package_replies_without_a_workbook_are_dropped(client, window, handler):
    run_handler(client, handler, {"workbook_id": None, "deps": [], "message": "x"})
    assert window.calls == []


# ----- console output -------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "handler, message, calls",
    [
        ("_handle_stdout", {"content": "\n\nword\n"}, [("log_to_console", ("word", "#4daafc"), SIMPLE)]),
        ("_handle_stdout", {"content": "\n\n"}, []),
        ("_handle_stdout", {"content": "  kept\r\n"}, [("log_to_console", ("  kept\r", "#4daafc"), SIMPLE)]),
        ("_handle_stdout", {}, []),
        ("_handle_stderr", {"content": ""}, []),
        ("_handle_stderr", {"content": "boom\n"},
         [("log_to_console", ("boom", "#ff6b6b"), SIMPLE), ("_show_error_light", (), {})]),
        ("_handle_result_output", {"content": ""}, [("log_to_console", ("", "#4caf50"), SIMPLE)]),
        ("_handle_result_output", {"content": "\n"}, [("log_to_console", ("", "#4caf50"), SIMPLE)]),
        ("_handle_result_output", {"content": "42\n"}, [("log_to_console", ("42", "#4caf50"), SIMPLE)]),
        ("_handle_log_to_console", {"content": "notice\n"}, [("log_to_console", ("notice", None), DETAILED)]),
        ("_handle_log_to_console", {"content": "notice", "color": "#123456"},
         [("log_to_console", ("notice", "#123456"), DETAILED)]),
        ("_handle_log_to_console", {"content": "\n"}, []),
    ],
)
def test_console_output_lines(client, window, handler, message, calls):
    run_handler(client, handler, message)
    assert window.calls == calls


OUTPUT_HANDLERS = ["_handle_stdout", "_handle_stderr", "_handle_result_output", "_handle_execution_result"]


@pytest.mark.parametrize("handler", OUTPUT_HANDLERS)
@pytest.mark.parametrize("source", ["kernel", None, ""])
def test_ide_only_filter_hides_output_from_other_sources(client, window, handler, source):
    window._console_source_filter = "ide_only"
    run_handler(client, handler, {"source": source, "content": "text", "success": True})
    assert window.calls == []


@pytest.mark.parametrize("handler", OUTPUT_HANDLERS)
@pytest.mark.parametrize("message", [{"content": "text", "success": True}, {"source": "ide", "content": "text"}])
def test_ide_only_filter_shows_the_ides_own_output(client, window, handler, message):
    window._console_source_filter = "ide_only"
    run_handler(client, handler, message)
    assert window.names()[0] == "log_to_console"


def test_log_to_console_ignores_the_source_filter(client, window):
    window._console_source_filter = "ide_only"
    run_handler(client, "_handle_log_to_console", {"source": "kernel", "content": "from the broker"})
    assert window.calls == [("log_to_console", ("from the broker", None), DETAILED)]


@pytest.mark.parametrize(
    "message, text, colour",
    [
        ({"success": True, "function_name": "f"}, "Execution completed successfully for f()", "#4caf50"),
        ({"success": True}, "Execution completed successfully", "#4caf50"),
        ({"success": "yes", "function_name": ""}, "Execution completed successfully", "#4caf50"),
        ({"success": False, "function_name": "f", "error": "E"}, "Execution failed for f(): E", "#ff6b6b"),
        ({}, "Execution failed: Unknown error", "#ff6b6b"),
        ({"success": 0, "error": {"line": 3}}, "Execution failed: {'line': 3}", "#ff6b6b"),
        ({"success": "", "error": None}, "Execution failed: None", "#ff6b6b"),
        ({"success": None, "function_name": "g", "error": 7}, "Execution failed for g(): 7", "#ff6b6b"),
    ],
)
def test_execution_result_line(client, window, message, text, colour):
    run_handler(client, "_handle_execution_result", message)
    assert window.calls == [("log_to_console", (text, colour), SIMPLE)]


@pytest.mark.parametrize("handler", ["_handle_stdout", "_handle_stderr", "_handle_result_output", "_handle_log_to_console"])
def test_content_that_is_not_text_fails_and_shows_nothing(client, window, handler):
    with pytest.raises(AttributeError):
        raw_method(client, handler)({"content": 5})
    assert window.calls == []
