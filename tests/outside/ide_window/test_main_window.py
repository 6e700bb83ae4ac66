"""The IDE main window: console, tabs per workbook, explorer, panels, debugger."""
from __future__ import annotations

import threading

import pytest

from support.ide.qt_wait import wait_until
from vexolt_master.ide.gui.main_window import MainWindow
from vexolt_master.ide.gui.monaco_editor import MonacoEditor
from vexolt_master.ide.gui.output_level import OutputLevel
from vexolt_master.ide.gui.qt_thread import run_in_qt_thread


class FakeClient:
    """Only what the window uses of the connection client."""

    def __init__(self) -> None:
        self.sent = []

    def is_connected(self) -> bool:
        return True

    def send_message(self, message) -> None:
        self.sent.append(message)


@pytest.fixture
def window(qapp):
    win = MainWindow()
    yield win
    win.close()
    win.deleteLater()


def tab_titles(window):
    return [window.editor_tabs.tabText(i) for i in range(window.editor_tabs.count())]


# ----- console ------------------------------------------------------------------------
@pytest.mark.parametrize(
    "colour, expected_in_html",
    [("#4daafc", "color:#4daafc"), ("#FF6B6B", "color:#ff6b6b"), ("green", "color:#008000")],
)
def test_console_line_in_colour(window, colour, expected_in_html):
    window.log_to_console("hello world", colour, level=OutputLevel.SIMPLE)

    assert window.console.toPlainText() == "hello world"
    assert expected_in_html in window.console.toHtml()


@pytest.mark.parametrize("colour", [None, "", "red;background:url(x)", "not-a-colour", 12])
def test_console_default_colour_and_bad_colours_inject_nothing(window, colour):
    window.log_to_console("<b>plain</b> & text", colour)

    assert window.console.toPlainText() == "<b>plain</b> & text"
    html = window.console.toHtml()
    assert "url(" not in html and "<b>plain" not in html


@pytest.mark.parametrize(
    "text, shown",
    [
        ("  indented  twice", "  indented  twice"),
        ("first\nsecond", "first\nsecond"),
        ("windows line\r\n", "windows line\n"),
        ("", ""),
    ],
)
def test_console_keeps_spaces_and_line_breaks(window, text, shown):
    window.log_to_console(text, "#4daafc", level=OutputLevel.SIMPLE)

    assert window.console.toPlainText() == shown


def test_console_level_hides_and_restores_detailed_lines(window):
    window.log_to_console("notice")  # DETAILED is the default level
    window.log_to_console("result", "#4caf50", level=OutputLevel.SIMPLE)

    window.set_console_level(OutputLevel.SIMPLE)
    assert window.console.toPlainText() == "result"
    window.log_to_console("hidden notice", level=OutputLevel.DETAILED)
    assert window.console.toPlainText() == "result"

    window.set_console_level(OutputLevel.DETAILED)
    assert window.console.toPlainText().splitlines() == ["notice", "result", "hidden notice"]


def test_console_lines_posted_from_a_worker_arrive_in_order(window):
    post = run_in_qt_thread(window.log_to_console)
    lines = ["line %d" % i for i in range(50)]
    worker = threading.Thread(target=lambda: [post(text, "#4daafc", level=OutputLevel.SIMPLE) for text in lines])
    worker.start()
    worker.join(timeout=30)

    wait_until(lambda: window.console.toPlainText().count("\n") == len(lines) - 1, what="50 console lines")
    assert window.console.toPlainText().splitlines() == lines


def test_error_light_lit_and_cleared_with_console(window):
    window._show_error_light()
    assert window._error_light_on and "#ff6b6b" in window.error_light.styleSheet()

    window.clear_console()
    assert not window._error_light_on and window.console.toPlainText() == ""


# ----- editor tabs ----------------------------------------------------------------------
def test_tabs_open_per_workbook_and_close_per_workbook(window):
    window.add_editor_tab("alpha", "a = 1", "wb1")
    window.add_editor_tab("beta", "b = 2", "wb1")
    window.add_editor_tab("alpha", "other = 3", "wb2")
    assert tab_titles(window) == ["alpha.py", "beta.py", "alpha.py"]

    window._close_tabs_for_workbook("wb1")

    assert tab_titles(window) == ["alpha.py"]
    remaining = window.editor_tabs.widget(0)
    assert isinstance(remaining, MonacoEditor)
    assert (remaining.workbook_id, remaining.get_code()) == ("wb2", "other = 3")


def test_reopening_a_module_refreshes_its_tab(window):
    first = window.add_editor_tab("alpha", "a = 1", "wb1")
    window.add_editor_tab("beta", "", "wb1")

    again = window.add_editor_tab("alpha", "a = 2", "wb1")

    assert again is first and window.editor_tabs.count() == 2
    assert first.get_code() == "a = 2"
    assert window.editor_tabs.currentWidget() is first


def test_closing_the_debugged_tab_forgets_the_debug_editor(window):
    editor = window.add_editor_tab("alpha", "x = 1\ny = 2", "wb1")
    window._current_debug_editor = editor

    window._close_tabs_for_workbook("wb1")

    assert window._current_debug_editor is None


# ----- workbooks, explorer and panels -----------------------------------------------
def test_explorer_add_set_modules_and_remove(window):
    explorer = window.project_explorer
    explorer.add_workbook("wb1", "Book1.xlsx")
    explorer.add_workbook("wb2", "")
    explorer.set_modules("wb1", ["alpha", "beta"])

    assert set(explorer._workbook_items) == {"wb1", "wb2"}
    assert explorer._workbook_items["wb2"].text(0) == "wb2"
    assert explorer.module_names("wb1") == ["alpha", "beta"]
    assert [window.package_manager.workbook_box.itemData(i) for i in range(2)] == ["wb1", "wb2"]

    explorer.remove_workbook("wb1")

    assert set(explorer._workbook_items) == {"wb2"}
    assert explorer.tree.topLevelItemCount() == 1
    assert window.package_manager.workbook_box.count() == 1


def test_rename_reaches_explorer_and_tab_tooltip(window):
    window.project_explorer.add_workbook("wb1", "Old.xlsx")
    window.add_editor_tab("alpha", "", "wb1")

    window._update_workbook_name("wb1", "New.xlsx")

    assert window.project_explorer._workbook_items["wb1"].text(0) == "New.xlsx"
    assert window.editor_tabs.tabToolTip(0) == "New.xlsx"


def test_package_caches_status_and_pip_output(window):
    window.project_explorer.add_workbook("wb1", "Book1")
    panel = window.package_manager
    packages = [{"name": "numpy", "version": "1.26", "status": "pending"}]

    panel.update_caches.emit("wb1", packages, {}, ["/site"])
    panel.update_package_status("numpy", "error", "no wheel")
    window._handle_pip_output({"type": "pip_output", "output_type": "stderr", "message": "bad thing"})

    assert panel.get_current_workbook() == "wb1"
    assert [panel.table.item(0, col).text() for col in range(4)] == ["numpy", "1.26", "error", "no wheel"]
    assert "bad thing" in panel.pip_log.toPlainText()
    assert "color:#ff6b6b" in panel.pip_log.toHtml()


def test_package_update_without_workbook_is_ignored(window):
    window.package_manager.update_caches.emit(None, [{"name": "x"}], None, None)

    assert window.package_manager._packages == {}


def test_panels_take_state_name_functions_and_objects(window):
    window.event_manager.update_state("wb1", {"type": "event_manager_state", "view_model": [{"id": "Sheet1"}]})
    window.function_publisher.update_publications_from_server(
        "wb1", [{"module_name": "m", "function_name": "f", "excel_name": "F", "dimension": "scalar"}]
    )
    window.object_inspector.handle_registry_response("wb1", [{"id": "o1", "type": "Range"}, {"id": "o2"}])
    window.object_inspector.handle_registry_update("wb1", "remove", {"object_id": "o2"})

    assert "Sheet1" in window.event_manager.view.toPlainText()
    assert window.function_publisher.table.item(0, 2).text() == "m.f"
    assert list(window.object_inspector.objects_of("wb1")) == ["o1"]

    window.object_inspector.handle_registry_update("wb1", "clear_all", {})
    assert window.object_inspector.objects_of("wb1") == {}


# ----- debugger ----------------------------------------------------------------------
def test_debug_pause_highlights_open_tab_and_termination_clears(window):
    editor = window.add_editor_tab("alpha", "a = 1\nb = 2\nc = 3", "wb1")
    window._set_debug_state(True, "wb1")

    window._handle_debug_paused({"type": "debug_paused", "workbook_id": "wb1", "module_name": "alpha", "line": 2})

    assert editor.debug_line == 2 and window._current_debug_editor is editor
    assert len(editor.text_edit.extraSelections()) == 1

    window._handle_debug_terminated({"type": "debug_terminated"})

    assert not window._debug_active and window._current_debug_workbook is None
    assert editor.debug_line is None and window._current_debug_editor is None


def test_debug_pause_in_unopened_module_asks_for_it(window):
    client = FakeClient()
    window.client = client

    window._handle_debug_paused({"type": "debug_paused", "workbook_id": "wb1", "module_name": "beta", "line": 4})

    assert window._pending_debug_line == {"workbook_id": "wb1", "module_name": "beta", "line": 4}
    assert client.sent == [{"type": "get_module", "workbook_id": "wb1", "module_name": "beta"}]


def test_debug_stop_tells_the_kernel(window):
    client = FakeClient()
    window.client = client
    window._set_debug_state(True, "wb1")

    window._debug_stop()

    assert client.sent == [{"type": "debug_stop", "workbook_id": "wb1"}]
    assert not window._debug_active


def test_user_action_without_connection_is_reported(window):
    window._open_module("wb1", "missing")

    assert "Not connected to Vexolt Server" in window.console.toPlainText()


def test_save_sends_module_and_records_its_hash(window):
    client = FakeClient()
    window.client = client
    editor = window.add_editor_tab("alpha", "x = 1", "wb1")
    editor.set_code("x = 2")

    window._save_current_module()

    assert client.sent == [{"type": "save_module", "workbook_id": "wb1", "module_name": "alpha", "code": "x = 2"}]
    assert window._module_cache["wb1"]["alpha"] == "x = 2"
    assert len(window._synced_module_hashes["wb1"]["alpha"]) == 64


# ----- the remaining whole-message operations -----------------------------------------
@pytest.mark.parametrize(
    "operation, message, expected_status",
    [
        ("_handle_completion_response", {"completions": [{"label": "append"}, "apply"]}, "2 completion(s): append, apply"),
        ("_handle_signature_help_response", {"signatures": [{"label": "f(a, b)"}]}, "f(a, b)"),
        ("_handle_hover_response", {"contents": "int\nmore"}, "int"),
        ("_handle_hover_response", {"contents": "  ", "text": "from text"}, "from text"),
        ("_handle_hover_response", {}, "No information"),
        ("_handle_completion_response", {"completions": "not a list"}, "0 completion(s): "),
        ("_handle_diagnostic_response", {"diagnostics": [{"message": "E1"}]}, "1 problem(s)"),
        ("_handle_settings_response", {"path": "editor.font", "value": "secret-ish"}, "Setting editor.font loaded"),
        ("_handle_debug_resumed", {}, "Running"),
    ],
)
def test_status_line_operations(window, operation, message, expected_status):
    getattr(window, operation)(message)

    assert window.statusBar().currentMessage() == expected_status


@pytest.mark.parametrize(
    "operation, message, expected_text, colour",
    [
        ("_handle_debug_exception", {"exception": "ZeroDivisionError"}, "Exception: ZeroDivisionError", "#ff6b6b"),
        ("_handle_debug_evaluate_result", {"expression": "x", "result": 3}, "x = 3", None),
        ("_handle_save_event_config_response", {"success": False, "error": "locked"},
         "Saving the event configuration failed: locked", "#ff6b6b"),
        ("_handle_validate_handler_response", {"valid": True}, "Handler is valid", "#4caf50"),
        ("_handle_all_settings_response", {"settings": {"a": 1}}, "Settings loaded (1 entries)", None),
    ],
)
def test_console_line_operations(window, operation, message, expected_text, colour):
    getattr(window, operation)(message)

    assert window.console.toPlainText() == expected_text
    if colour is not None:
        assert "color:" + colour in window.console.toHtml()


@pytest.mark.parametrize(
    "operation", ["_handle_package_versions_response", "_handle_package_extras_response", "_handle_package_info_response"]
)
def test_package_replies_show_in_pip_log(window, operation):
    getattr(window, operation)({"type": "x", "request_id": "r1", "package": "numpy", "versions": ["1.0"]})

    assert "package=numpy, versions=['1.0']" in window.package_manager.pip_log.toPlainText()
    assert "r1" not in window.package_manager.pip_log.toPlainText()


def test_package_paths_update_stores_paths(window):
    window._handle_package_paths_updated({"workbook_id": "wb1", "paths": ["/a", "/b"], "old_paths": []})

    assert window.package_manager._python_paths["wb1"] == ["/a", "/b"]


def test_show_and_focus_shows_the_window(window):
    window.show_and_focus()

    assert window.isVisible()
