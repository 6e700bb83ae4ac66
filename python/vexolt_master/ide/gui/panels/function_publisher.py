"""Table of the spreadsheet functions that each workbook publishes."""
from __future__ import annotations

from typing import Any, Dict, List, Optional

from PySide6.QtWidgets import QTableWidget, QTableWidgetItem, QVBoxLayout, QWidget

from .project_explorer import workbook_label

COLUMNS = ("Workbook", "Excel name", "Python function", "Dimension", "Streaming")


class FunctionPublisherPanel(QWidget):
    """Lists the published function entries of every workbook."""

    def __init__(self, parent: Optional[QWidget] = None) -> None:
        super().__init__(parent)
        self._publications: Dict[str, List[Any]] = {}
        self._names: Dict[str, str] = {}
        self.table = QTableWidget(0, len(COLUMNS), self)
        self.table.setHorizontalHeaderLabels(COLUMNS)
        self.table.verticalHeader().setVisible(False)
        layout = QVBoxLayout(self)
        layout.setContentsMargins(0, 0, 0, 0)
        layout.addWidget(self.table)

    def update_publications_from_server(self, workbook_id: str, functions: List[Any]) -> None:
        """Replace the workbook's published functions with the broker's list."""
        self._publications[workbook_id] = list(functions)
        self._render()

    def update_workbook_name(self, workbook_id: str, name: str) -> None:
        self._names[workbook_id] = name
        self._render()

    def publications_of(self, workbook_id: str) -> List[Any]:
        return self._publications.get(workbook_id, [])

    def _render(self) -> None:
        rows = [
            (workbook_id, entry)
            for workbook_id, entries in self._publications.items()
            for entry in entries
        ]
        self.table.setRowCount(len(rows))
        for row, (workbook_id, entry) in enumerate(rows):
            for column, text in enumerate(self._cells(workbook_id, entry)):
                self.table.setItem(row, column, QTableWidgetItem(text))

    def _cells(self, workbook_id: str, entry: Any) -> List[str]:
        label = workbook_label(workbook_id, self._names.get(workbook_id))
        if not isinstance(entry, dict):
            return [label, str(entry), "", "", ""]
        target = "%s.%s" % (entry.get("module_name", ""), entry.get("function_name", ""))
        return [
            label,
            str(entry.get("excel_name", "")),
            target,
            str(entry.get("dimension", "")),
            "yes" if entry.get("streaming") else "no",
        ]
