"""Close modal message boxes as soon as they open, keeping what they showed."""
from __future__ import annotations

from typing import List, NamedTuple

from PySide6.QtCore import Qt, QTimer
from PySide6.QtWidgets import QApplication, QMessageBox


class ShownBox(NamedTuple):
    title: str
    text: str
    icon: QMessageBox.Icon
    buttons: QMessageBox.StandardButton
    parent: object
    text_format: Qt.TextFormat


class MessageBoxCloser:
    """While active, every modal QMessageBox is recorded in `shown` and closed.

    Use as a context manager around code that runs a box with exec(); the box
    is found from the event loop that exec() itself runs.
    """

    POLL_MS = 10

    def __init__(self) -> None:
        self.shown: List[ShownBox] = []
        self._timer = QTimer()
        self._timer.setInterval(self.POLL_MS)
        self._timer.timeout.connect(self._close_open_box)

    def __enter__(self) -> "MessageBoxCloser":
        self._timer.start()
        return self

    def __exit__(self, *exc_info: object) -> None:
        self._timer.stop()

    def _close_open_box(self) -> None:
        box = QApplication.activeModalWidget()
        if not isinstance(box, QMessageBox):
            return
        self.shown.append(
            ShownBox(box.windowTitle(), box.text(), box.icon(), box.standardButtons(), box.parent(), box.textFormat())
        )
        box.done(0)
