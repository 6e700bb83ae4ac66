"""Packages, install progress and pip output of the workbook chosen in the panel."""
from __future__ import annotations

import logging
from typing import Any, Dict, List, Optional

from PySide6.QtCore import Signal
from PySide6.QtWidgets import (
    QComboBox,
    QDialog,
    QListWidget,
    QTableWidget,
    QTableWidgetItem,
    QTextEdit,
    QVBoxLayout,
    QWidget,
)

from ..console_html import html_line
from .project_explorer import workbook_label

logger = logging.getLogger(__name__)

COLUMNS = ("Package", "Version", "Status", "Error")


def _package_name(entry: Any) -> str:
    return str(entry.get("name", "")) if isinstance(entry, dict) else str(entry)


class PackageManagerPanel(QWidget):
    """Per workbook: its package list, install errors and search paths."""

    # workbook id, packages, package errors, search paths. A null id arrives as "".
    update_caches = Signal(str, object, object, object)

    def __init__(self, parent: Optional[QWidget] = None) -> None:
        super().__init__(parent)
        self._packages: Dict[str, List[Any]] = {}
        self._package_errors: Dict[str, Dict[str, Any]] = {}
        self._python_paths: Dict[str, List[Any]] = {}
        self._last_resolved_deps: Optional[List[Any]] = None
        self.resolved_deps_dialog: Optional[QDialog] = None
        self.workbook_box = QComboBox(self)
        self.workbook_box.currentIndexChanged.connect(self._render)
        self.table = QTableWidget(0, len(COLUMNS), self)
        self.table.setHorizontalHeaderLabels(COLUMNS)
        self.table.verticalHeader().setVisible(False)
        self.pip_log = QTextEdit(self)
        self.pip_log.setReadOnly(True)
        layout = QVBoxLayout(self)
        layout.setContentsMargins(0, 0, 0, 0)
        for widget in (self.workbook_box, self.table, self.pip_log):
            layout.addWidget(widget)
        self.update_caches.connect(self._store_caches)

    # Workbooks shown in the chooser.
    def add_workbook(self, workbook_id: str, name: Optional[str]) -> None:
        if self.workbook_box.findData(workbook_id) < 0:
            self.workbook_box.addItem(workbook_label(workbook_id, name), workbook_id)

    def remove_workbook(self, workbook_id: str) -> None:
        index = self.workbook_box.findData(workbook_id)
        if index >= 0:
            self.workbook_box.removeItem(index)

    def set_current_workbook(self, workbook_id: str) -> None:
        index = self.workbook_box.findData(workbook_id)
        if index >= 0:
            self.workbook_box.setCurrentIndex(index)

    def get_current_workbook(self) -> Optional[str]:
        """Id of the workbook the panel shows, None when it shows none."""
        return self.workbook_box.currentData()

    def update_workbook_name(self, workbook_id: str, name: str) -> None:
        index = self.workbook_box.findData(workbook_id)
        if index >= 0:
            self.workbook_box.setItemText(index, workbook_label(workbook_id, name))

    # Package state.
    def packages_of(self, workbook_id: str) -> List[Any]:
        return self._packages.get(workbook_id, [])

    def _store_caches(self, workbook_id: str, packages: Any, errors: Any, paths: Any) -> None:
        if not workbook_id:
            logger.warning("Package update without a workbook id ignored")
            return
        if isinstance(packages, list):
            self._packages[workbook_id] = packages
        if isinstance(errors, dict):
            self._package_errors[workbook_id] = errors
        if isinstance(paths, list):
            self._python_paths[workbook_id] = paths
        shapes = ((packages, list), (errors, dict), (paths, list))
        if any(value is not None and not isinstance(value, kind) for value, kind in shapes):
            logger.warning("Package update for %s has values of unexpected shape", workbook_id)
        self._render()

    def update_package_status(self, name: str, status: str, error: str) -> None:
        """Set the status (and error) of a package of the shown workbook."""
        workbook_id = self.get_current_workbook()
        if workbook_id is None:
            return
        for entry in self._packages.get(workbook_id, []):
            if isinstance(entry, dict) and entry.get("name") == name:
                entry["status"] = status
        errors = self._package_errors.setdefault(workbook_id, {})
        if error:
            errors[name] = error
        else:
            errors.pop(name, None)
        self._render()

    # Output.
    def log_pip_output(self, text: str) -> None:
        self.pip_log.append(html_line(str(text)))

    def log_pip_output_colored(self, text: str, colour: str) -> None:
        self.pip_log.append(html_line(str(text), colour))

    def show_resolved_deps_popup(self, deps: List[Any]) -> None:
        """Show the resolved dependencies in a non-modal window."""
        self._last_resolved_deps = deps
        if self.resolved_deps_dialog is None:
            self.resolved_deps_dialog = QDialog(self)
            self.resolved_deps_dialog.setWindowTitle("Resolved dependencies")
            QVBoxLayout(self.resolved_deps_dialog).addWidget(QListWidget(self.resolved_deps_dialog))
        deps_list = self.resolved_deps_dialog.findChild(QListWidget)
        deps_list.clear()
        deps_list.addItems([self._describe_dep(dep) for dep in deps])
        self.resolved_deps_dialog.show()

    @staticmethod
    def _describe_dep(dep: Any) -> str:
        if not isinstance(dep, dict):
            return str(dep)
        text = "%s %s" % (dep.get("name", "?"), dep.get("version", "") or "")
        return text.strip()

    def _render(self) -> None:
        workbook_id = self.get_current_workbook()
        packages = self._packages.get(workbook_id, []) if workbook_id else []
        errors = self._package_errors.get(workbook_id, {}) if workbook_id else {}
        self.table.setRowCount(len(packages))
        for row, entry in enumerate(packages):
            name = _package_name(entry)
            version = entry.get("version", "") if isinstance(entry, dict) else ""
            status = entry.get("status", "") if isinstance(entry, dict) else ""
            cells = (name, str(version or ""), str(status or ""), str(errors.get(name, "")))
            for column, text in enumerate(cells):
                self.table.setItem(row, column, QTableWidgetItem(text))
