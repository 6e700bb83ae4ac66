"""Bounded waits that keep the Qt event loop running (never fixed sleeps)."""
from __future__ import annotations

from typing import Callable

from PySide6.QtCore import QEventLoop, QTimer

from support.waiting import WAIT, wait_until_blocking
from vexolt_master.ide.gui.qt_thread import call_in_qt_thread

# Milliseconds Qt delivers events between two looks of a wait.
SLICE_MS = 10


def run_event_loop_slice(milliseconds: int = SLICE_MS) -> None:
    """Let Qt deliver events for up to `milliseconds`, idling (not spinning) meanwhile."""
    loop = QEventLoop()
    QTimer.singleShot(milliseconds, loop.quit)
    loop.exec()


def wait_until(condition: Callable[[], bool], timeout: float = WAIT, what: str = "condition") -> None:
    """Process Qt events until `condition()` is true; fail after `timeout` seconds."""
    wait_until_blocking(condition, what, timeout, between=run_event_loop_slice)


def flush_qt_calls(timeout: float = WAIT) -> None:
    """Run every GUI-thread call posted before this one.

    Posts a marker through the same queue as `run_in_qt_thread` and waits for
    it: calls whose posting finished earlier (from any thread) run first.
    """
    done = []
    call_in_qt_thread(done.append, True)
    wait_until(lambda: bool(done), timeout, "posted GUI-thread calls")
