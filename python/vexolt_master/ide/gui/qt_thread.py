"""Run callables on the Qt GUI thread from any thread.

`run_in_qt_thread` wraps a method (or any callable). Calling the wrapper posts
the call to the GUI thread and returns None at once; the caller never waits.

How a call travels: one small QObject, the invoker, lives on the GUI thread
(the thread of the running QCoreApplication). Its signal carries a
zero-argument callable and is connected to its own slot with
Qt.QueuedConnection, so every emission becomes an event in the GUI thread's
event queue, whichever thread emitted it. Qt delivers the posted events of one
receiver in the order in which they were posted; hence calls made from one
thread run in the order in which they were made.

Calls made on the GUI thread itself are queued as well, never run directly:
the wrapped function always runs later from the event loop, so its behaviour
(returns at once, runs after the current handler finished, no re-entrancy)
does not depend on the calling thread. Code that needs the effect must let
the event loop run (or call QCoreApplication.processEvents()).

Without a QCoreApplication there is no GUI thread to post to: the call then
runs directly on the calling thread (still returning None and still logging
instead of raising), which keeps scripts and tools without Qt usable.

An exception raised by the wrapped function is logged with its traceback on
the module logger and never propagates into Qt's event loop.
"""
from __future__ import annotations

import functools
import logging
import threading
from typing import Any, Callable, Optional

from PySide6.QtCore import QCoreApplication, QObject, Qt, Signal, Slot

logger = logging.getLogger(__name__)

__all__ = ["run_in_qt_thread", "call_in_qt_thread"]


class _GuiInvoker(QObject):
    """Lives on the GUI thread and runs the callables posted to it."""

    posted = Signal(object)

    def __init__(self) -> None:
        super().__init__()
        self.posted.connect(self._run, Qt.ConnectionType.QueuedConnection)

    @Slot(object)
    def _run(self, call: Callable[[], Any]) -> None:
        _run_and_log(call)


_invoker_lock = threading.Lock()
_invoker: Optional[_GuiInvoker] = None
_invoker_app: Optional[QCoreApplication] = None


def _describe(call: Callable[..., Any]) -> str:
    target = call.func if isinstance(call, functools.partial) else call
    return getattr(target, "__qualname__", None) or repr(target)


def _run_and_log(call: Callable[[], Any]) -> None:
    try:
        call()
    except BaseException:  # nothing may escape into Qt's event loop
        logger.exception("Error in GUI-thread call %s", _describe(call))


def _current_invoker(app: QCoreApplication) -> _GuiInvoker:
    """Return the invoker of `app`, creating it on first use.

    The invoker may be created on a worker thread: it is made without a parent
    and then pushed to the application's thread, which Qt allows from the
    thread that owns the object. A new application (after the old one was
    destroyed) gets a new invoker.
    """
    global _invoker, _invoker_app
    with _invoker_lock:
        if _invoker is None or _invoker_app is not app:
            invoker = _GuiInvoker()
            invoker.moveToThread(app.thread())
            _invoker, _invoker_app = invoker, app
        return _invoker


def call_in_qt_thread(func: Callable[..., Any], *args: Any, **kwargs: Any) -> None:
    """Post func(*args, **kwargs) to the GUI thread; return None at once."""
    call = functools.partial(func, *args, **kwargs)
    app = QCoreApplication.instance()
    if app is None:
        _run_and_log(call)
        return
    _current_invoker(app).posted.emit(call)


def run_in_qt_thread(func: Callable[..., Any]) -> Callable[..., None]:
    """Decorator: every call of the result runs `func` on the GUI thread.

    Works on plain functions, on methods at class definition (the instance is
    passed on as the first argument) and on bound methods or other callables
    wrapped at run time. The wrapper returns None; the function's own result
    is dropped.
    """

    @functools.wraps(func)
    def wrapper(*args: Any, **kwargs: Any) -> None:
        call_in_qt_thread(func, *args, **kwargs)

    return wrapper
