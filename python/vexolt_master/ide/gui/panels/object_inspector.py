"""Objects that each workbook's kernel keeps in its object registry."""
from __future__ import annotations

import logging
from typing import Any, Dict, List, Optional

from PySide6.QtWidgets import QTreeWidget, QTreeWidgetItem, QVBoxLayout, QWidget

from .project_explorer import workbook_label

logger = logging.getLogger(__name__)

_ADD_ACTIONS = ("add", "register", "update", "set")
_REMOVE_ACTIONS = ("remove", "delete", "unregister")


def _object_key(record: Any) -> str:
    if isinstance(record, dict):
        for key in ("id", "object_id", "name"):
            if record.get(key) is not None:
                return str(record[key])
    return str(record)


def _object_type(record: Any) -> str:
    if isinstance(record, dict):
        return str(record.get("type", record.get("object_type", "")))
    return type(record).__name__


class ObjectInspectorPanel(QWidget):
    """Per workbook: object key to the kernel's record of it."""

    def __init__(self, parent: Optional[QWidget] = None) -> None:
        super().__init__(parent)
        self._objects: Dict[str, Dict[str, Any]] = {}
        self._names: Dict[str, str] = {}
        self.tree = QTreeWidget(self)
        self.tree.setHeaderLabels(["Object", "Type"])
        layout = QVBoxLayout(self)
        layout.setContentsMargins(0, 0, 0, 0)
        layout.addWidget(self.tree)

    def handle_registry_update(self, workbook_id: str, action: str, message: Dict[str, Any]) -> None:
        """Apply one registry change: "clear_all", an addition or a removal."""
        objects = self._objects.setdefault(workbook_id, {})
        if action == "clear_all":
            objects.clear()
        elif action in _ADD_ACTIONS:
            for record in self._records_in(message):
                objects[_object_key(record)] = record
        elif action in _REMOVE_ACTIONS:
            key = message.get("object_id", message.get("id"))
            objects.pop(str(key), None)
        else:
            logger.debug("Ignoring object registry action %r for %s", action, workbook_id)
            return
        self._render()

    def handle_registry_response(self, workbook_id: str, objects: List[Any]) -> None:
        """Replace the workbook's objects with the kernel's full list."""
        self._objects[workbook_id] = {_object_key(record): record for record in objects}
        self._render()

    def update_workbook_name(self, workbook_id: str, name: str) -> None:
        self._names[workbook_id] = name
        self._render()

    def objects_of(self, workbook_id: str) -> Dict[str, Any]:
        return self._objects.get(workbook_id, {})

    @staticmethod
    def _records_in(message: Dict[str, Any]) -> List[Any]:
        if isinstance(message.get("objects"), list):
            return message["objects"]
        if message.get("object") is not None:
            return [message["object"]]
        return []

    def _render(self) -> None:
        self.tree.clear()
        for workbook_id, objects in self._objects.items():
            top = QTreeWidgetItem([workbook_label(workbook_id, self._names.get(workbook_id)), ""])
            for key, record in objects.items():
                top.addChild(QTreeWidgetItem([key, _object_type(record)]))
            self.tree.addTopLevelItem(top)
            top.setExpanded(True)
