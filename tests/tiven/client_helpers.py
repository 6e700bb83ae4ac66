"""Connecting a client to a test server, running the client's GUI-thread methods in tests, and a
predicate for its log lines."""
from __future__ import annotations

from typing import Any, Callable

from support.ide.qt_wait import flush_qt_calls, wait_until


def wait_connected(client: Any, server: Any, number: int = 1) -> Any:
    """Waits until the client is connected through the server's `number`-th connection; returns the
    server's side of it."""
    connection = server.wait_connection(number)
    wait_until(lambda: client.connected and len(server.connections) == number, what="connection %d" % number)
    return connection


def start_connected(client: Any, server: Any, number: int = 1) -> Any:
    """Starts the client and waits for its `number`-th connection to the server."""
    client.start()
    return wait_connected(client, server, number)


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
