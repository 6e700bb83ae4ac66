"""RecordingWindow: the test double for code that drives the IDE window."""
from __future__ import annotations

import threading

import pytest
from PySide6.QtWidgets import QMessageBox

from support.ide.message_boxes import MessageBoxCloser
from support.ide.qt_wait import wait_until
from support.ide.recording_window import MESSAGE_OPERATIONS
from vexolt_master.ide.gui.main_window import MainWindow
from vexolt_master.ide.gui.monaco_editor import MonacoEditor
from vexolt_master.ide.gui.output_level import OutputLevel
from vexolt_master.ide.gui.qt_thread import run_in_qt_thread


@pytest.fixture
def window(recording_window):
    return recording_window


def test_records_calls_on_window_parts_and_status_bar_in_order(window):
    message = {"type": "event_manager_state", "workbook_id": "wb1"}
    window.log_to_console("Connected", level=OutputLevel.DETAILED)
    window.statusBar().showMessage("Connected to Vexolt Server")
    window.project_explorer.add_workbook("wb1", None)
    window.event_manager.update_state("wb1", message)
    window.log_to_console("Module not found: m", "#ff6b6b", level=OutputLevel.DETAILED)

    assert window.calls == [
        ("log_to_console", ("Connected",), {"level": OutputLevel.DETAILED}),
        ("statusBar().showMessage", ("Connected to Vexolt Server",), {}),
        ("project_explorer.add_workbook", ("wb1", None), {}),
        ("event_manager.update_state", ("wb1", message), {}),
        ("log_to_console", ("Module not found: m", "#ff6b6b"), {"level": OutputLevel.DETAILED}),
    ]
    assert window.calls[3][1][1] is message, "arguments are kept, not copied"


def test_has_every_operation_of_the_real_window(window, qapp):
    real = MainWindow()
    try:
        for name in MESSAGE_OPERATIONS + (
            "log_to_console", "add_editor_tab", "set_workbook_name", "_update_workbook_name",
            "_close_tabs_for_workbook", "show_and_focus", "_show_error_light", "_debug_stop", "_set_debug_state",
        ):
            assert callable(getattr(real, name)), name
            assert callable(getattr(window, name)), name
        for part, names in {
            "project_explorer": ("add_workbook", "set_modules", "remove_workbook"),
            "event_manager": ("set_module_cache", "update_state", "update_workbook_name"),
            "function_publisher": ("update_publications_from_server", "update_workbook_name"),
            "object_inspector": ("handle_registry_update", "handle_registry_response", "update_workbook_name"),
            "package_manager": ("get_current_workbook", "update_package_status", "log_pip_output",
                                "log_pip_output_colored", "show_resolved_deps_popup", "update_workbook_name"),
        }.items():
            for name in names:
                assert callable(getattr(getattr(real, part), name)), part + "." + name
                assert callable(getattr(getattr(window, part), name)), part + "." + name
    finally:
        real.deleteLater()


def test_message_operations_record_the_very_message(window):
    message = {"type": "debug_paused", "workbook_id": "wb1"}
    for name in MESSAGE_OPERATIONS:
        getattr(window, name)(message)

    assert window.names() == list(MESSAGE_OPERATIONS)
    assert all(args[0] is message for _name, args, _kw in window.calls)
    assert len(MESSAGE_OPERATIONS) == 18


def test_explorer_state_follows_calls(window):
    window.project_explorer.add_workbook("wb1", "Book1")
    window.project_explorer.add_workbook("wb2", None)
    window.project_explorer.remove_workbook("wb1")

    assert window.project_explorer._workbook_items == {"wb2": None}


def test_update_caches_emission_is_recorded_with_its_thread(window):
    packages = [{"name": "numpy"}]
    window.package_manager.update_caches.emit("wb1", packages, {}, ["/p"])
    window.package_manager.update_caches.emit(None, None, None, None)

    assert window.calls == [
        ("package_manager.update_caches", ("wb1", packages, {}, ["/p"]), {}),
        ("package_manager.update_caches", ("", None, None, None), {}),
    ]
    assert window.calls_off_gui_thread() == []


def test_current_workbook_is_answered_and_the_read_recorded(window):
    window.package_manager.current_workbook = "wb1"

    assert window.package_manager.get_current_workbook() == "wb1"
    assert window.names() == ["package_manager.get_current_workbook"]


def test_client_attribute_writes_are_recorded(window):
    window.watchdog_port = 9123
    window.auth_token = "t0ken"
    window._pending_debug_line = None

    assert window.calls == [
        ("set:watchdog_port", (9123,), {}),
        ("set:auth_token", ("t0ken",), {}),
        ("set:_pending_debug_line", (None,), {}),
    ]


def test_editor_tabs_are_real_editors_and_record_debug_lines(window):
    editor = window.add_editor_tab("alpha", "a = 1\nb = 2", "wb1")
    window.add_editor_tab("alpha", "a = 1", "wb2")

    assert isinstance(editor, MonacoEditor)
    assert [window.editor_tabs.tabText(i) for i in range(window.editor_tabs.count())] == ["alpha.py", "alpha.py"]
    editor.set_debug_line(2)
    assert window.calls[-1] == ("editor.set_debug_line", (2,), {})
    assert editor.debug_line == 2

    window._close_tabs_for_workbook("wb1")
    assert window.editor_tabs.count() == 1 and window.editor_tabs.widget(0).workbook_id == "wb2"


def test_debug_state_is_kept(window):
    window._set_debug_state(True, "wb1")
    assert (window._debug_active, window._current_debug_workbook) == (True, "wb1")

    window._debug_stop()
    assert (window._debug_active, window._current_debug_workbook) == (False, None)


def test_wrong_arguments_are_recorded_then_refused(window):
    with pytest.raises(TypeError):
        window.log_to_console("x", colour="#fff")

    assert window.calls == [("log_to_console", ("x",), {"colour": "#fff"})]


def test_calls_posted_from_a_worker_run_on_gui_thread_and_direct_ones_show_up(window):
    post = run_in_qt_thread(window.show_and_focus)
    worker = threading.Thread(target=lambda: (post(), window._show_error_light()))
    worker.start()
    worker.join(timeout=30)

    wait_until(lambda: "show_and_focus" in window.names(), what="the posted call")
    assert window.calls_off_gui_thread() == [("_show_error_light", (), {})]


def test_message_box_closer_records_a_modal_box(window):
    with MessageBoxCloser() as closer:
        box = QMessageBox(window)
        box.setWindowTitle("Message from Addin")
        box.setText("hello")
        box.setIcon(QMessageBox.Icon.Information)
        box.setStandardButtons(QMessageBox.StandardButton.Ok)
        box.exec()

    assert len(closer.shown) == 1
    shown = closer.shown[0]
    assert (shown.title, shown.text, shown.parent) == ("Message from Addin", "hello", window)
    assert shown.icon == QMessageBox.Icon.Information
    assert shown.buttons == QMessageBox.StandardButton.Ok
