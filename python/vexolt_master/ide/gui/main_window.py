"""The IDE main window: explorer, editor tabs, console, side panels and status bar.

The connection client calls the operations of this window on the GUI thread
(its handlers are posted there by `run_in_qt_thread`); the window calls the
client back, through `client.send_message`, only for the user's own actions.
"""
from __future__ import annotations

import collections
import hashlib
import logging
from typing import Any, Deque, Dict, Optional, Tuple

from PySide6.QtCore import Qt
from PySide6.QtGui import QAction, QKeySequence
from PySide6.QtWidgets import (
    QComboBox,
    QDockWidget,
    QLabel,
    QMainWindow,
    QSplitter,
    QTabWidget,
    QTextEdit,
    QToolBar,
)

from .console_html import html_line, safe_colour
from .monaco_editor import MonacoEditor
from .output_level import OutputLevel
from .panels.event_manager import EventManagerPanel
from .panels.function_publisher import FunctionPublisherPanel
from .panels.object_inspector import ObjectInspectorPanel
from .panels.package_manager import PackageManagerPanel
from .panels.project_explorer import ProjectExplorer, workbook_label
from .window_handlers import WindowHandlersMixin

logger = logging.getLogger(__name__)

CONSOLE_HISTORY_LINES = 10000
ERROR_COLOUR = "#ff6b6b"
SOURCE_FILTERS = (("All sources", "all"), ("IDE only", "ide_only"))


class MainWindow(WindowHandlersMixin, QMainWindow):
    """A small but complete IDE window driven by the connection client."""

    DEBUG_LINE_HIGHLIGHT_DELAY_MS = 150

    def __init__(self, client: Any = None) -> None:
        super().__init__()
        self.client = client
        self._module_cache: Dict[str, Dict[str, str]] = {}
        self._synced_module_hashes: Dict[str, Dict[str, str]] = {}
        self._console_source_filter = "all"
        self._console_level = OutputLevel.DETAILED
        self._console_lines: Deque[Tuple[str, Optional[str], OutputLevel]] = collections.deque(
            maxlen=CONSOLE_HISTORY_LINES
        )
        self._debug_active = False
        self._current_debug_workbook: Optional[str] = None
        self._pending_debug_line: Optional[Dict[str, Any]] = None
        self._current_debug_editor: Optional[MonacoEditor] = None
        self.watchdog_port: Any = 0
        self.auth_token: Any = ""
        self._workbook_names: Dict[str, Optional[str]] = {}
        self._error_light_on = False
        self._init_handler_state()
        self._build_ui()
        self._set_debug_actions_enabled(False)

    # ----- layout -----------------------------------------------------------------
    def _build_ui(self) -> None:
        self.setWindowTitle("Vexolt IDE")
        self.resize(1200, 800)
        self.editor_tabs = QTabWidget(self)
        self.editor_tabs.setTabsClosable(True)
        self.editor_tabs.tabCloseRequested.connect(self._close_tab)
        self.console = QTextEdit(self)
        self.console.setReadOnly(True)
        splitter = QSplitter(Qt.Orientation.Vertical, self)
        splitter.addWidget(self.editor_tabs)
        splitter.addWidget(self.console)
        splitter.setSizes([550, 250])
        self.setCentralWidget(splitter)

        self.project_explorer = ProjectExplorer(self)
        self.event_manager = EventManagerPanel(self)
        self.function_publisher = FunctionPublisherPanel(self)
        self.object_inspector = ObjectInspectorPanel(self)
        self.package_manager = PackageManagerPanel(self)
        self._add_dock("Project", self.project_explorer, Qt.DockWidgetArea.LeftDockWidgetArea)
        self.side_tabs = QTabWidget(self)
        for title, panel in (
            ("Packages", self.package_manager),
            ("Events", self.event_manager),
            ("Functions", self.function_publisher),
            ("Objects", self.object_inspector),
        ):
            self.side_tabs.addTab(panel, title)
        self._add_dock("Workbook", self.side_tabs, Qt.DockWidgetArea.RightDockWidgetArea)

        self.project_explorer.workbook_added.connect(self.package_manager.add_workbook)
        self.project_explorer.workbook_removed.connect(self.package_manager.remove_workbook)
        self.project_explorer.module_activated.connect(self._open_module)
        self._build_toolbar()
        self.error_light = QLabel("\u25cf", self)
        self.statusBar().addPermanentWidget(self.error_light)
        self._set_error_light(False)

    def _add_dock(self, title: str, widget: Any, area: Qt.DockWidgetArea) -> None:
        dock = QDockWidget(title, self)
        dock.setWidget(widget)
        self.addDockWidget(area, dock)

    def _build_toolbar(self) -> None:
        toolbar = QToolBar("Main", self)
        self.addToolBar(toolbar)
        self.save_action = self._action(toolbar, "Save", self._save_current_module, QKeySequence.StandardKey.Save)
        toolbar.addSeparator()
        self.continue_action = self._action(toolbar, "Continue", lambda: self._send_debug("debug_continue"))
        self.step_action = self._action(toolbar, "Step over", lambda: self._send_debug("debug_step_over"))
        self.stop_action = self._action(toolbar, "Stop", self._debug_stop)
        toolbar.addSeparator()
        self.source_filter_box = QComboBox(self)
        for label, value in SOURCE_FILTERS:
            self.source_filter_box.addItem(label, value)
        self.source_filter_box.currentIndexChanged.connect(
            lambda: setattr(self, "_console_source_filter", self.source_filter_box.currentData())
        )
        toolbar.addWidget(self.source_filter_box)
        self.level_box = QComboBox(self)
        self.level_box.addItem("Detailed", OutputLevel.DETAILED)
        self.level_box.addItem("Simple", OutputLevel.SIMPLE)
        self.level_box.currentIndexChanged.connect(lambda: self.set_console_level(self.level_box.currentData()))
        toolbar.addWidget(self.level_box)
        self._action(toolbar, "Clear console", self.clear_console)

    def _action(self, toolbar: QToolBar, text: str, slot: Any, shortcut: Any = None) -> QAction:
        action = QAction(text, self)
        if shortcut is not None:
            action.setShortcut(shortcut)
        action.triggered.connect(slot)
        toolbar.addAction(action)
        return action

    # ----- console and status ---------------------------------------------------------
    def log_to_console(self, text: Any, color: Optional[str] = None, level: Any = OutputLevel.DETAILED) -> None:
        """Append one console line in `color` (None: the default colour)."""
        if not isinstance(level, OutputLevel):
            logger.warning("Unknown console level %r; showing the line as detailed", level)
            level = OutputLevel.DETAILED
        line = (str(text), safe_colour(color), level)
        self._console_lines.append(line)
        if level.is_shown_at(self._console_level):
            self.console.append(html_line(line[0], line[1]))

    def set_console_level(self, level: OutputLevel) -> None:
        """Show only lines of `level` (SIMPLE) or every line (DETAILED)."""
        self._console_level = level
        self.console.clear()
        for text, colour, line_level in self._console_lines:
            if line_level.is_shown_at(level):
                self.console.append(html_line(text, colour))

    def clear_console(self) -> None:
        self._console_lines.clear()
        self.console.clear()
        self._set_error_light(False)

    def _show_error_light(self) -> None:
        self._set_error_light(True)

    def _set_error_light(self, on: bool) -> None:
        self._error_light_on = on
        self.error_light.setStyleSheet("color:%s;" % (ERROR_COLOUR if on else "#555555"))
        self.error_light.setToolTip("Errors in the console" if on else "No errors")

    def show_and_focus(self) -> None:
        if self.isMinimized():
            self.showNormal()
        else:
            self.show()
        self.raise_()
        self.activateWindow()

    # ----- workbooks and editor tabs -----------------------------------------------
    def set_workbook_name(self, workbook_id: str, name: Optional[str]) -> None:
        self._workbook_names[workbook_id] = name
        self._refresh_tab_tooltips(workbook_id)

    def _update_workbook_name(self, workbook_id: str, new_name: str) -> None:
        self.set_workbook_name(workbook_id, new_name)
        self.project_explorer.rename_workbook(workbook_id, new_name)

    def workbook_display_name(self, workbook_id: str) -> str:
        return workbook_label(workbook_id, self._workbook_names.get(workbook_id))

    def add_editor_tab(self, module: str, code: str, workbook_id: str) -> MonacoEditor:
        """Open (or refresh) the tab of a workbook's module and bring it to the front."""
        editor = self.find_editor(workbook_id, module)
        if editor is None:
            editor = MonacoEditor(module, workbook_id, code)
            index = self.editor_tabs.addTab(editor, module + ".py")
            self.editor_tabs.setTabToolTip(index, self.workbook_display_name(workbook_id))
        else:
            editor.set_code(code)
        self.editor_tabs.setCurrentWidget(editor)
        return editor

    def find_editor(self, workbook_id: str, module: str) -> Optional[MonacoEditor]:
        for index in range(self.editor_tabs.count()):
            editor = self.editor_tabs.widget(index)
            if isinstance(editor, MonacoEditor) and (editor.workbook_id, editor.module_name) == (workbook_id, module):
                return editor
        return None

    def _close_tabs_for_workbook(self, workbook_id: str) -> None:
        for index in reversed(range(self.editor_tabs.count())):
            editor = self.editor_tabs.widget(index)
            if isinstance(editor, MonacoEditor) and editor.workbook_id == workbook_id:
                self._close_tab(index)

    def _close_tab(self, index: int) -> None:
        editor = self.editor_tabs.widget(index)
        if editor is self._current_debug_editor:
            self._current_debug_editor = None
        self.editor_tabs.removeTab(index)
        if editor is not None:
            editor.deleteLater()

    def _refresh_tab_tooltips(self, workbook_id: str) -> None:
        for index in range(self.editor_tabs.count()):
            editor = self.editor_tabs.widget(index)
            if isinstance(editor, MonacoEditor) and editor.workbook_id == workbook_id:
                self.editor_tabs.setTabToolTip(index, self.workbook_display_name(workbook_id))

    # ----- debugger state ----------------------------------------------------------
    def _set_debug_state(self, active: bool, workbook_id: Optional[str]) -> None:
        self._debug_active = bool(active)
        self._current_debug_workbook = workbook_id if active else None
        self._set_debug_actions_enabled(self._debug_active)
        if self._debug_active:
            self.statusBar().showMessage("Debugging " + self.workbook_display_name(str(workbook_id)))
            return
        if self._current_debug_editor is not None:
            self._current_debug_editor.clear_debug_line()
        self._current_debug_editor = None
        self._pending_debug_line = None

    def _debug_stop(self) -> None:
        """Ask the kernel to stop debugging and leave the debug state."""
        if self._debug_active and self._current_debug_workbook:
            self._send_debug("debug_stop")
        self._set_debug_state(False, None)
        self.log_to_console("Debugger stopped", level=OutputLevel.SIMPLE)

    def _set_debug_actions_enabled(self, enabled: bool) -> None:
        for action in (self.continue_action, self.step_action, self.stop_action):
            action.setEnabled(enabled)

    def _send_debug(self, message_type: str) -> None:
        if self._current_debug_workbook:
            self._send({"type": message_type, "workbook_id": self._current_debug_workbook})

    # ----- user actions sent to the broker -------------------------------------------
    def _send(self, message: Dict[str, Any]) -> bool:
        client = self.client
        if client is None or not client.is_connected():
            self.log_to_console("Not connected to Vexolt Server", ERROR_COLOUR, level=OutputLevel.SIMPLE)
            return False
        client.send_message(message)
        return True

    def _open_module(self, workbook_id: str, module: str) -> None:
        code = self._module_cache.get(workbook_id, {}).get(module)
        if code is not None:
            self.add_editor_tab(module, code, workbook_id)
        else:
            self._send({"type": "get_module", "workbook_id": workbook_id, "module_name": module})

    def _save_current_module(self) -> None:
        editor = self.editor_tabs.currentWidget()
        if not isinstance(editor, MonacoEditor) or not editor.workbook_id:
            return
        code = editor.get_code()
        message = {
            "type": "save_module",
            "workbook_id": editor.workbook_id,
            "module_name": editor.module_name,
            "code": code,
        }
        if self._send(message):
            self._module_cache.setdefault(editor.workbook_id, {})[editor.module_name] = code
            hashes = self._synced_module_hashes.setdefault(editor.workbook_id, {})
            hashes[editor.module_name] = hashlib.sha256(code.encode("utf-8")).hexdigest()
