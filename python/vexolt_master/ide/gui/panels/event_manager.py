"""Event-handler view of each workbook: its objects, their events and handlers."""
from __future__ import annotations

import json
from typing import Any, Dict, Optional

from PySide6.QtWidgets import QComboBox, QPlainTextEdit, QVBoxLayout, QWidget

from .project_explorer import workbook_label


class EventManagerPanel(QWidget):
    """Keeps the latest event-manager state per workbook and shows the chosen one."""

    def __init__(self, parent: Optional[QWidget] = None) -> None:
        super().__init__(parent)
        # Per workbook: module name to code; the same map objects the main window holds.
        self._module_cache: Dict[str, Dict[str, str]] = {}
        self._states: Dict[str, Dict[str, Any]] = {}
        self._names: Dict[str, str] = {}
        self.workbook_box = QComboBox(self)
        self.workbook_box.currentIndexChanged.connect(self._render)
        self.view = QPlainTextEdit(self)
        self.view.setReadOnly(True)
        layout = QVBoxLayout(self)
        layout.setContentsMargins(0, 0, 0, 0)
        layout.addWidget(self.workbook_box)
        layout.addWidget(self.view)

    def set_module_cache(self, workbook_id: str, modules: Dict[str, str]) -> None:
        """Keep the workbook's module map (shared, not copied) for handler choices."""
        self._module_cache[workbook_id] = modules

    def update_state(self, workbook_id: str, message: Dict[str, Any]) -> None:
        """Store the workbook's "event_manager_state" message and show it."""
        self._states[workbook_id] = message
        if self.workbook_box.findData(workbook_id) < 0:
            label = workbook_label(workbook_id, self._names.get(workbook_id))
            self.workbook_box.addItem(label, workbook_id)
        self.workbook_box.setCurrentIndex(self.workbook_box.findData(workbook_id))
        self._render()

    def update_workbook_name(self, workbook_id: str, name: str) -> None:
        self._names[workbook_id] = name
        index = self.workbook_box.findData(workbook_id)
        if index >= 0:
            self.workbook_box.setItemText(index, workbook_label(workbook_id, name))

    def state_of(self, workbook_id: str) -> Optional[Dict[str, Any]]:
        return self._states.get(workbook_id)

    def _render(self) -> None:
        state = self._states.get(self.workbook_box.currentData())
        if state is None:
            self.view.clear()
            return
        view_model = state.get("view_model", [])
        self.view.setPlainText(json.dumps(view_model, indent=2, default=str))
