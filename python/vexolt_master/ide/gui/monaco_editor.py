"""Code editor widget of one module in one workbook.

A plain-text editor with a monospace font and a highlighted debugger line;
it stands where a richer browser-based editor could go later and keeps that
editor's small interface (code in and out, one highlighted debug line).
"""
from __future__ import annotations

import logging
from typing import Any, Optional

from PySide6.QtGui import QColor, QFontDatabase, QTextCursor, QTextFormat
from PySide6.QtWidgets import QPlainTextEdit, QTextEdit, QVBoxLayout, QWidget

logger = logging.getLogger(__name__)

DEBUG_LINE_COLOUR = QColor("#fff3a0")


class MonacoEditor(QWidget):
    """Editor of one module; `workbook_id` and `module_name` say whose code it holds."""

    def __init__(
        self,
        module_name: str = "",
        workbook_id: Optional[str] = None,
        code: str = "",
        parent: Optional[QWidget] = None,
    ) -> None:
        super().__init__(parent)
        self.workbook_id = workbook_id
        self.module_name = module_name
        self.debug_line: Optional[int] = None
        self.text_edit = QPlainTextEdit(self)
        self.text_edit.setFont(QFontDatabase.systemFont(QFontDatabase.SystemFont.FixedFont))
        self.text_edit.setLineWrapMode(QPlainTextEdit.LineWrapMode.NoWrap)
        layout = QVBoxLayout(self)
        layout.setContentsMargins(0, 0, 0, 0)
        layout.addWidget(self.text_edit)
        self.set_code(code)

    def set_code(self, code: str) -> None:
        """Replace the whole text; the debug highlight is kept on its line number."""
        self.text_edit.setPlainText(code)
        self._apply_highlight()

    def get_code(self) -> str:
        return self.text_edit.toPlainText()

    def set_debug_line(self, line: Any) -> None:
        """Highlight the 1-based `line` where the debugger stopped.

        None clears the highlight. A value that is not a line number of this
        text (it comes from the kernel) clears it too, with a warning.
        """
        self.debug_line = self._line_number(line)
        self._apply_highlight()
        if self.debug_line is not None:
            self._scroll_to(self.debug_line)

    def clear_debug_line(self) -> None:
        self.set_debug_line(None)

    def _line_number(self, line: Any) -> Optional[int]:
        if line is None:
            return None
        try:
            number = int(line)
        except (TypeError, ValueError):
            logger.warning("Ignoring debug line %r of module %s: not a number", line, self.module_name)
            return None
        if isinstance(line, bool) or not 1 <= number <= self.text_edit.blockCount():
            logger.warning("Ignoring debug line %r of module %s: out of range", line, self.module_name)
            return None
        return number

    def _apply_highlight(self) -> None:
        selections = []
        block = self.text_edit.document().findBlockByNumber((self.debug_line or 0) - 1)
        if self.debug_line is not None and block.isValid():
            selection = QTextEdit.ExtraSelection()
            selection.format.setBackground(DEBUG_LINE_COLOUR)
            selection.format.setProperty(QTextFormat.Property.FullWidthSelection, True)
            selection.cursor = QTextCursor(block)
            selections.append(selection)
        self.text_edit.setExtraSelections(selections)

    def _scroll_to(self, line: int) -> None:
        cursor = QTextCursor(self.text_edit.document().findBlockByNumber(line - 1))
        self.text_edit.setTextCursor(cursor)
        self.text_edit.centerCursor()
