"""Bounded waits that keep the Qt event loop running (never fixed sleeps).

They are the suite's one bounded wait (`support.waiting.wait_until_blocking`,
same arguments, same failure text) with Qt's event loop run between two
looks: code under test posts its work to the GUI thread, which is the test's
own thread, so a wait that only slept would wait for nothing.
"""
from __future__ import annotations

from typing import Any, Callable

from PySide6.QtCore import QEventLoop, QTimer

from vexolt_master.ide.gui.qt_thread import call_in_qt_thread

from ..waiting import WAIT, What, wait_until_blocking

# Milliseconds Qt delivers events between two looks of a wait.
SLICE_MS = 10


def run_event_loop_slice(milliseconds: int = SLICE_MS) -> None:
    """Let Qt deliver events for up to `milliseconds`, idling (not spinning) meanwhile."""
    loop = QEventLoop()
    QTimer.singleShot(milliseconds, loop.quit)
    loop.exec()


def wait_until(condition: Callable[[], Any], what: What = "condition", timeout: float = WAIT) -> Any:
    """Process Qt events until `condition()` gives a true value, and return it; fail after `timeout` seconds."""
    return wait_until_blocking(condition, what, timeout, between=run_event_loop_slice)


def flush_qt_calls(timeout: float = WAIT) -> None:
    """Run every GUI-thread call posted before this one.

    Posts a marker through the same queue as `run_in_qt_thread` and waits for
    it: calls whose posting finished earlier (from any thread) run first.
    """
    done = []
    call_in_qt_thread(done.append, True)
    wait_until(lambda: bool(done), "posted GUI-thread calls", timeout)
