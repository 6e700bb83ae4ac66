"""Reading the client's log records and running its GUI-thread methods in tests."""
from __future__ import annotations

import logging
from typing import Any, Callable, List, Optional

from support_ide.qt_wait import flush_qt_calls, wait_until

LOGGER_NAME = "vexolt_master.ide.gui.tiven"


def client_records(caplog, level: Optional[int] = None) -> List[logging.LogRecord]:
    """The records of the client's logger, in order (optionally of one level)."""
    return [
        record
        for record in list(caplog.records)
        if record.name == LOGGER_NAME and (level is None or record.levelno == level)
    ]


def client_messages(caplog, level: Optional[int] = None) -> List[str]:
    return [record.getMessage() for record in client_records(caplog, level)]


def wait_for_log(caplog, predicate: Callable[[str], bool], count: int = 1, timeout: float = 20.0,
                 what: str = "log line") -> List[str]:
    """Pumps Qt until `count` messages of the client's logger satisfy `predicate`; returns them."""
    found: List[str] = []

    def enough() -> bool:
        found[:] = [message for message in client_messages(caplog) if predicate(message)]
        return len(found) >= count

    wait_until(enough, timeout, what)
    return found


def starting(prefix: str) -> Callable[[str], bool]:
    return lambda message: message.startswith(prefix)


def run_handler(client: Any, name: str, message: Any) -> None:
    """Calls the client's handler as the dispatcher does (posted to the GUI thread) and lets it run."""
    getattr(client, name)(message)
    flush_qt_calls()


def raw_method(client: Any, name: str) -> Callable[..., Any]:
    """The method without its GUI-thread wrapper, so that its exceptions reach the caller."""
    wrapped = getattr(type(client), name).__wrapped__
    return lambda *args: wrapped(client, *args)
