"""Fixtures for the IDE connection client: Qt offscreen with one QApplication,
a recording window, a WebSocket server on its own thread, and clients that
are always stopped at the end of a test."""
from __future__ import annotations

import logging
import os
import sys
from pathlib import Path
from typing import Callable, List

os.environ.setdefault("QT_QPA_PLATFORM", "offscreen")

_TESTS_DIR = str(Path(__file__).resolve().parent.parent)
_HERE = str(Path(__file__).resolve().parent)
for _path in (_TESTS_DIR, _HERE):
    if _path not in sys.path:
        sys.path.insert(0, _path)

import pytest  # noqa: E402
from PySide6.QtWidgets import QApplication  # noqa: E402

from server_thread import ServerThread  # noqa: E402
from support_ide.qt_wait import flush_qt_calls  # noqa: E402
from support_ide.recording_window import RecordingWindow  # noqa: E402

LOGGER_NAME = "vexolt_master.ide.gui.tiven"


@pytest.fixture(scope="session")
def qapp() -> QApplication:
    app = QApplication.instance() or QApplication([])
    assert isinstance(app, QApplication), "a QCoreApplication without widgets support already exists"
    return app


@pytest.fixture(scope="session")
def tiven(qapp):
    from vexolt_master.ide.gui import tiven as module

    return module


@pytest.fixture
def window(qapp) -> RecordingWindow:
    win = RecordingWindow()
    yield win
    flush_qt_calls()
    win.deleteLater()


@pytest.fixture
def logs(caplog):
    """Every record of the client's logger, debug included."""
    caplog.set_level(logging.DEBUG, logger=LOGGER_NAME)
    return caplog


@pytest.fixture
def server(qapp):
    srv = ServerThread().start()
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
