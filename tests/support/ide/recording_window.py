"""A stand-in for the IDE main window that records every call made on it.

Each call on the window, on one of its parts or on its status bar is appended
to `calls` as (name, args, kwargs), with args and kwargs exactly as the caller
passed them; the name is the path of the operation as the caller wrote it:

    ("log_to_console", ("Connected", ), {"level": OutputLevel.DETAILED})
    ("statusBar().showMessage", ("Connected",), {})
    ("project_explorer.add_workbook", ("wb1", "Book1"), {})
    ("package_manager.update_caches", ("wb1", [...], {}, None), {})   # the signal's emission
    ("editor.set_debug_line", (12,), {})                             # on a tab's editor

Writes of the attributes that the connection client sets are recorded too, as
("set:" + attribute, (value,), {}). The thread of each entry is kept in
`thread_ids`, parallel to `calls`, so a test can check that nothing touched
the window off the GUI thread.

Operations take the real window's parameters, so a wrong call raises
TypeError (after being recorded). Just enough state is kept for the client's
reads to work: the explorer's `_workbook_items`, the module caches, the
debugger flags and real editor tabs (a QTabWidget of `RecordingEditor`,
which is a `MonacoEditor`). The window is a QWidget so it can parent dialogs.

The package manager's `update_caches` is a real Signal(str, object, object,
object), as in the real panel: a null workbook id therefore arrives as "".
"""
from __future__ import annotations

import functools
import threading
from typing import Any, Callable, Dict, List, Optional, Tuple

from PySide6.QtCore import QObject, Qt, Signal
from PySide6.QtWidgets import QTabWidget, QWidget

from vexolt_master.ide.gui.monaco_editor import MonacoEditor
from vexolt_master.ide.gui.output_level import OutputLevel

Call = Tuple[str, tuple, dict]

# The main-window operations that take a whole message.
MESSAGE_OPERATIONS = tuple(
    "_handle_" + topic
    for topic in (
        "pip_output", "package_versions_response", "package_extras_response", "package_info_response",
        "package_paths_updated", "completion_response", "signature_help_response", "hover_response",
        "diagnostic_response", "save_event_config_response", "validate_handler_response", "debug_paused",
        "debug_exception", "debug_resumed", "debug_terminated", "debug_evaluate_result",
        "all_settings_response", "settings_response",
    )
)
CLIENT_SET_ATTRIBUTES = ("_pending_debug_line", "_current_debug_editor", "watchdog_port", "auth_token")


class CallLog:
    """The ordered record shared by the window and all its parts."""

    def __init__(self) -> None:
        self.calls: List[Call] = []
        self.thread_ids: List[int] = []

    def record(self, name: str, args: tuple, kwargs: dict) -> None:
        self.calls.append((name, args, dict(kwargs)))
        self.thread_ids.append(threading.get_ident())


def recorded(func: Callable[..., Any]) -> Callable[..., Any]:
    """Record the call under the owner's prefix + the method name, then run it."""

    @functools.wraps(func)
    def wrapper(self: Any, *args: Any, **kwargs: Any) -> Any:
        self._log.record(self._prefix + func.__name__, args, kwargs)
        return func(self, *args, **kwargs)

    return wrapper


class _Part:
    def __init__(self, log: CallLog, prefix: str) -> None:
        self._log = log
        self._prefix = prefix


class RecordingStatusBar(_Part):
    @recorded
    def showMessage(self, text: str, timeout: int = 0) -> None:
        self.current_message = text


class RecordingProjectExplorer(_Part):
    def __init__(self, log: CallLog) -> None:
        super().__init__(log, "project_explorer.")
        self._workbook_items: Dict[str, Optional[str]] = {}  # id -> name
        self.modules: Dict[str, list] = {}

    @recorded
    def add_workbook(self, workbook_id: str, name: Optional[str]) -> None:
        self._workbook_items[workbook_id] = name

    @recorded
    def set_modules(self, workbook_id: str, module_names: list) -> None:
        self.modules[workbook_id] = module_names

    @recorded
    def remove_workbook(self, workbook_id: str) -> None:
        self._workbook_items.pop(workbook_id, None)
        self.modules.pop(workbook_id, None)


class RecordingEventManager(_Part):
    def __init__(self, log: CallLog) -> None:
        super().__init__(log, "event_manager.")
        self._module_cache: Dict[str, Dict[str, str]] = {}

    @recorded
    def set_module_cache(self, workbook_id: str, modules: Dict[str, str]) -> None:
        self._module_cache[workbook_id] = modules

    @recorded
    def update_state(self, workbook_id: str, message: dict) -> None:
        pass

    @recorded
    def update_workbook_name(self, workbook_id: str, name: str) -> None:
        pass


class RecordingFunctionPublisher(_Part):
    def __init__(self, log: CallLog) -> None:
        super().__init__(log, "function_publisher.")

    @recorded
    def update_publications_from_server(self, workbook_id: str, functions: list) -> None:
        pass

    @recorded
    def update_workbook_name(self, workbook_id: str, name: str) -> None:
        pass


class RecordingObjectInspector(_Part):
    def __init__(self, log: CallLog) -> None:
        super().__init__(log, "object_inspector.")

    @recorded
    def handle_registry_update(self, workbook_id: str, action: str, message: dict) -> None:
        pass

    @recorded
    def handle_registry_response(self, workbook_id: str, objects: list) -> None:
        pass

    @recorded
    def update_workbook_name(self, workbook_id: str, name: str) -> None:
        pass


class RecordingPackageManager(QObject):
    """`current_workbook` is what `get_current_workbook()` answers; tests set it."""

    update_caches = Signal(str, object, object, object)

    def __init__(self, log: CallLog) -> None:
        super().__init__()
        self._log = log
        self._prefix = "package_manager."
        self.current_workbook: Optional[str] = None
        # Direct connection: the emission is recorded on the emitting thread.
        self.update_caches.connect(self._record_update_caches, Qt.ConnectionType.DirectConnection)

    def _record_update_caches(self, *args: Any) -> None:
        self._log.record("package_manager.update_caches", args, {})

    @recorded
    def get_current_workbook(self) -> Optional[str]:
        return self.current_workbook

    @recorded
    def update_package_status(self, name: str, status: str, error: str) -> None:
        pass

    @recorded
    def log_pip_output(self, text: str) -> None:
        pass

    @recorded
    def log_pip_output_colored(self, text: str, colour: str) -> None:
        pass

    @recorded
    def show_resolved_deps_popup(self, deps: list) -> None:
        pass

    @recorded
    def update_workbook_name(self, workbook_id: str, name: str) -> None:
        pass


class RecordingEditor(MonacoEditor):
    """A real editor tab whose `set_debug_line` calls are recorded as "editor.set_debug_line"."""

    def __init__(self, log: CallLog, module_name: str, workbook_id: Optional[str], code: str = "") -> None:
        super().__init__(module_name, workbook_id, code)
        self._log = log
        self._prefix = "editor."

    @recorded
    def set_debug_line(self, line: Any) -> None:
        self.requested_debug_line = line
        super().set_debug_line(line)


class RecordingWindow(QWidget):
    DEBUG_LINE_HIGHLIGHT_DELAY_MS = 10
    TAB_SUFFIX = ".py"

    def __init__(self) -> None:
        super().__init__()
        self._log = CallLog()
        self._prefix = ""
        self.gui_thread_id = threading.get_ident()
        self._module_cache: Dict[str, Dict[str, str]] = {}
        self._synced_module_hashes: Dict[str, Dict[str, str]] = {}
        self._console_source_filter = "all"
        self._debug_active = False
        self._current_debug_workbook: Optional[str] = None
        self._pending_debug_line: Optional[Dict[str, Any]] = None
        self._current_debug_editor: Optional[MonacoEditor] = None
        self.watchdog_port: Any = 0
        self.auth_token: Any = ""
        self.editor_tabs = QTabWidget(self)
        self.project_explorer = RecordingProjectExplorer(self._log)
        self.event_manager = RecordingEventManager(self._log)
        self.function_publisher = RecordingFunctionPublisher(self._log)
        self.object_inspector = RecordingObjectInspector(self._log)
        self.package_manager = RecordingPackageManager(self._log)
        self._status_bar = RecordingStatusBar(self._log, "statusBar().")
        self._recording_attributes = True

    def __setattr__(self, name: str, value: Any) -> None:
        if name in CLIENT_SET_ATTRIBUTES and self.__dict__.get("_recording_attributes"):
            self._log.record("set:" + name, (value,), {})
        super().__setattr__(name, value)

    # ----- reading the record ------------------------------------------------------
    @property
    def calls(self) -> List[Call]:
        return self._log.calls

    @property
    def thread_ids(self) -> List[int]:
        return self._log.thread_ids

    def names(self) -> List[str]:
        return [name for name, _args, _kwargs in self._log.calls]

    def calls_named(self, name: str) -> List[Call]:
        return [call for call in self._log.calls if call[0] == name]

    def calls_off_gui_thread(self) -> List[Call]:
        return [call for call, ident in zip(self._log.calls, self._log.thread_ids) if ident != self.gui_thread_id]

    def clear_calls(self) -> None:
        self._log.calls.clear()
        self._log.thread_ids.clear()

    # ----- the window's interface ----------------------------------------------------
    def statusBar(self) -> RecordingStatusBar:  # noqa: N802 - Qt's name
        return self._status_bar

    @recorded
    def log_to_console(self, text: str, color: Optional[str] = None, level: OutputLevel = OutputLevel.DETAILED) -> None:
        pass

    @recorded
    def add_editor_tab(self, module: str, code: str, workbook_id: str) -> MonacoEditor:
        """Open a tab (or refresh the open tab of the same workbook and module)."""
        for index in range(self.editor_tabs.count()):
            editor = self.editor_tabs.widget(index)
            if (getattr(editor, "workbook_id", None), getattr(editor, "module_name", None)) == (workbook_id, module):
                editor.set_code(code)
                return editor
        editor = RecordingEditor(self._log, module, workbook_id, code)
        self.editor_tabs.addTab(editor, module + self.TAB_SUFFIX)
        return editor

    @recorded
    def set_workbook_name(self, workbook_id: str, name: Optional[str]) -> None:
        pass

    @recorded
    def _update_workbook_name(self, workbook_id: str, new_name: str) -> None:
        pass

    @recorded
    def _close_tabs_for_workbook(self, workbook_id: str) -> None:
        for index in reversed(range(self.editor_tabs.count())):
            if getattr(self.editor_tabs.widget(index), "workbook_id", None) == workbook_id:
                self.editor_tabs.removeTab(index)

    @recorded
    def show_and_focus(self) -> None:
        pass

    @recorded
    def _show_error_light(self) -> None:
        pass

    @recorded
    def _debug_stop(self) -> None:
        self._debug_active = False
        self._current_debug_workbook = None

    @recorded
    def _set_debug_state(self, active: bool, workbook_id: Optional[str]) -> None:
        self._debug_active = bool(active)
        self._current_debug_workbook = workbook_id if active else None


def _message_operation(name: str) -> Callable[..., None]:
    def operation(self: RecordingWindow, message: dict) -> None:
        pass

    operation.__name__ = operation.__qualname__ = name
    return recorded(operation)


for _name in MESSAGE_OPERATIONS:
    setattr(RecordingWindow, _name, _message_operation(_name))
