"""Tree of the open workbooks and their modules."""
from __future__ import annotations

from typing import Dict, Iterable, Optional

from PySide6.QtCore import Qt, Signal
from PySide6.QtWidgets import QTreeWidget, QTreeWidgetItem, QVBoxLayout, QWidget

_WORKBOOK_ROLE = Qt.ItemDataRole.UserRole
_MODULE_ROLE = Qt.ItemDataRole.UserRole + 1


def workbook_label(workbook_id: str, name: Optional[str]) -> str:
    """Text shown for a workbook: its name when it has one, else its id."""
    return name if name else workbook_id


class ProjectExplorer(QWidget):
    """Shows one top-level item per workbook, with its modules below it."""

    workbook_added = Signal(str, str)
    workbook_removed = Signal(str)
    module_activated = Signal(str, str)  # workbook id, module name

    def __init__(self, parent: Optional[QWidget] = None) -> None:
        super().__init__(parent)
        self._workbook_items: Dict[str, QTreeWidgetItem] = {}
        self.tree = QTreeWidget(self)
        self.tree.setHeaderLabel("Workbooks")
        self.tree.itemDoubleClicked.connect(self._on_item_double_clicked)
        layout = QVBoxLayout(self)
        layout.setContentsMargins(0, 0, 0, 0)
        layout.addWidget(self.tree)

    def add_workbook(self, workbook_id: str, name: Optional[str]) -> None:
        """Show the workbook; a workbook already shown only gets the new name."""
        item = self._workbook_items.get(workbook_id)
        if item is None:
            item = QTreeWidgetItem([workbook_label(workbook_id, name)])
            item.setData(0, _WORKBOOK_ROLE, workbook_id)
            self.tree.addTopLevelItem(item)
            self._workbook_items[workbook_id] = item
            self.workbook_added.emit(workbook_id, name or "")
        else:
            self.rename_workbook(workbook_id, name)
        item.setToolTip(0, workbook_id)

    def rename_workbook(self, workbook_id: str, name: Optional[str]) -> None:
        item = self._workbook_items.get(workbook_id)
        if item is not None:
            item.setText(0, workbook_label(workbook_id, name))

    def set_modules(self, workbook_id: str, module_names: Iterable[str]) -> None:
        """Replace the module list of a workbook, adding the workbook if it is not shown."""
        if workbook_id not in self._workbook_items:
            self.add_workbook(workbook_id, None)
        item = self._workbook_items[workbook_id]
        item.takeChildren()
        for module_name in module_names:
            child = QTreeWidgetItem([str(module_name)])
            child.setData(0, _WORKBOOK_ROLE, workbook_id)
            child.setData(0, _MODULE_ROLE, str(module_name))
            item.addChild(child)
        item.setExpanded(True)

    def remove_workbook(self, workbook_id: str) -> None:
        item = self._workbook_items.pop(workbook_id, None)
        if item is None:
            return
        self.tree.takeTopLevelItem(self.tree.indexOfTopLevelItem(item))
        self.workbook_removed.emit(workbook_id)

    def module_names(self, workbook_id: str) -> list:
        item = self._workbook_items.get(workbook_id)
        if item is None:
            return []
        return [item.child(i).text(0) for i in range(item.childCount())]

    def _on_item_double_clicked(self, item: QTreeWidgetItem, _column: int) -> None:
        module_name = item.data(0, _MODULE_ROLE)
        if module_name:
            self.module_activated.emit(item.data(0, _WORKBOOK_ROLE), module_name)
