"""Fixtures for the IDE connection client: the module, a recording window,
the client's log, WebSocket servers on a thread of their own, and clients
that are always stopped at the end of a test. The QApplication is the
session's `qapp` (tests/conftest.py)."""
from __future__ import annotations

import logging
from typing import Callable, List

import pytest

from support.ide.qt_wait import flush_qt_calls, run_event_loop_slice
from support.ide.recording_window import RecordingWindow
from support.log_watch import TIVEN_LOGGER, LogWatch

from .server_thread import ServerThread


@pytest.fixture(scope="session")
def tiven(qapp):
    from vexolt_master.ide.gui import tiven as module

    return module


@pytest.fixture
def window(recording_window) -> RecordingWindow:
    """The window the clients of a test drive."""
    return recording_window


@pytest.fixture
def logs(caplog):
    """Every record of the client's logger, debug included; its waits keep Qt's event loop running."""
    with caplog.at_level(logging.DEBUG, logger=TIVEN_LOGGER):
        yield LogWatch(caplog, [TIVEN_LOGGER], between=run_event_loop_slice)


@pytest.fixture
def server(qapp):
    srv = ServerThread().start()
    yield srv
    srv.close_loop()


@pytest.fixture
def silent_server(qapp):
    """A server whose connections never answer: no pong, no closing handshake."""
    srv = ServerThread().start(answering=False)
    yield srv
    srv.close_loop()


@pytest.fixture
def make_client(tiven, window) -> Callable[..., object]:
    """Builds clients on the recording window; every one is stopped at the end."""
    made: List[object] = []

    def make(port: int = 8000, host: str = "127.0.0.1", main_window=None):
        client = tiven.Tiven(main_window if main_window is not None else window, host, port)
        made.append(client)
        return client

    yield make
    for client in made:
        client.stop()
    flush_qt_calls()


@pytest.fixture
def client(make_client):
    """A client on the recording window that is never started: its handlers are called directly."""
    return make_client()
