"""Fixtures shared by every test folder: the broker served by the real host, fresh ids, the broker's
tables and module values for one test, log watchers, stand-in kernels and the Qt application."""

import functools
import logging
import os
import sys

import pytest

# The tests import the package from the installed wheel, or from the source
# tree after `scripts/dev-build` (which compiles the modules in place).
HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)

# A handler level above every record's: the handler writes nothing.
SILENT = logging.CRITICAL + 1

# Qt draws nowhere in the tests.
os.environ.setdefault("QT_QPA_PLATFORM", "offscreen")
# nanobind reports leaked objects at exit, here and in the tests' child processes.
os.environ.setdefault("VEXOLT_LEAK_CHECK", "1")


@pytest.fixture(scope="session", autouse=True)
def log_records_only_in_reports():
    """Log records reach pytest's capture and its failure reports, never the terminal.

    The host's logging set-up puts a console handler on the root logger, which
    writes to whatever sys.stderr is; a record from a background thread (the
    broker's loop, a client's worker) written while pytest is between two tests
    would land between the progress dots. The handler is installed now, so that
    no later set-up adds another, and silenced for the session.
    """
    from vexolt_master import logging_config

    logging_config.configure_logging()
    console = [handler for handler in logging.getLogger().handlers
               if getattr(handler, logging_config._HANDLER_MARK, False)]
    levels = [handler.level for handler in console]
    for handler in console:
        handler.setLevel(SILENT)
    yield
    for handler, level in zip(console, levels):
        handler.setLevel(level)


@pytest.fixture(scope="session")
def broker():
    from support.broker_server import BrokerServer

    server = BrokerServer().start()
    yield server
    server.stop()


@pytest.fixture
def quastor(broker):
    """The broker's module."""
    return broker.quastor


@pytest.fixture
def manager(broker):
    """The broker's single ConnectionManager."""
    return broker.manager


@pytest.fixture
def workbook(broker):
    """A workbook id no other test uses (the broker is shared by the session); whatever kernel is
    still filed under it is ended after the test."""
    from support.ids import new_id

    workbook_id = new_id()
    yield workbook_id
    broker.call(broker.manager.terminate_kernel, workbook_id)


@pytest.fixture
def kernels(broker):
    """Workbook ids whose kernel process the test starts; whatever is left is terminated at the end."""
    started = []
    yield started
    for workbook_id in started:
        broker.call(broker.manager.terminate_kernel, workbook_id)


@pytest.fixture
def quiet_connections(broker, monkeypatch):
    """Peers connect without the connect-time work of their type, which would send them requests of its own."""
    from support.connect_tasks import CONNECT_TASKS

    for name in CONNECT_TASKS:
        monkeypatch.setattr(broker.quastor, name, None, raising=False)


@pytest.fixture
def module_values(broker, monkeypatch):
    """Sets broker module values (limits, CHUNK_SIZE, ...) for one test; they are restored after it."""

    def set_values(**values):
        for name, value in values.items():
            monkeypatch.setattr(broker.quastor, name, value, raising=False)

    return set_values


@pytest.fixture
def short_addin_timeout(module_values):
    """Requests to an add-in give up after 0.3 s instead of 10 s."""
    module_values(ADDIN_REQUEST_TIMEOUT=0.3)


@pytest.fixture
def settings_store(broker, tmp_path, monkeypatch):
    """The broker's settings store, rooted in the test's own folder: no test reaches the user's settings."""
    store = broker.quastor.SettingsManager(base_dir=tmp_path / ".vexolt")
    monkeypatch.setattr(broker.quastor, "settings_manager", store)
    return store


@pytest.fixture
def untouchable_services(broker, monkeypatch):
    """The IDE process manager and the settings store fail the test when they are used."""
    from support.handlers import Untouchable

    monkeypatch.setattr(broker.quastor, "ide_manager", Untouchable())
    monkeypatch.setattr(broker.quastor, "settings_manager", Untouchable())


@pytest.fixture
def table(broker):
    """`table(name, workbook)` reads the manager's per-workbook table entry (a marker when absent)."""

    def read(name, workbook_id, absent="<absent>"):
        return broker.call(lambda: getattr(broker.manager, name).get(workbook_id, absent))

    return read


@pytest.fixture
def stored(broker):
    """`stored(table, workbook, value)` files a value in one of the manager's tables for this test."""
    filed = []

    def store(name, workbook_id, value):
        broker.call(getattr(broker.manager, name).__setitem__, workbook_id, value)
        filed.append((name, workbook_id))

    yield store
    for name, workbook_id in filed:
        broker.call(getattr(broker.manager, name).pop, workbook_id, None)


@pytest.fixture
def on_broker(broker):
    """`await on_broker(coroutine)`: runs a coroutine on the broker's loop from a test's own loop."""
    from support.waiting import on_broker as run_on_broker

    return functools.partial(run_on_broker, broker)


@pytest.fixture
def broker_log(caplog):
    """The broker logger's records from DEBUG up; `broker_log.lines(level)` gives their texts."""
    from support.log_watch import QUASTOR_LOGGER, LogWatch

    with caplog.at_level(logging.DEBUG, logger=QUASTOR_LOGGER):
        yield LogWatch(caplog)


@pytest.fixture
def addin_log(caplog):
    """Records of the loggers the add-in's entries are re-logged under ("addin" and below), from DEBUG up."""
    from support.log_watch import LogWatch

    with caplog.at_level(logging.DEBUG, logger="addin"):
        yield LogWatch(caplog, ["addin"])


@pytest.fixture
def stand_ins(tmp_path, monkeypatch):
    """Kernels started in the test run a stand-in program instead of the kernel program."""
    from support.stand_ins import StandIns

    made = StandIns(tmp_path, monkeypatch)
    yield made
    made.cleanup()


@pytest.fixture
def isolated_pip(monkeypatch, tmp_path):
    """pip sees no configuration of this machine and keeps no wheels between tests."""
    for name in list(os.environ):
        if name.startswith("PIP_"):
            monkeypatch.delenv(name)
    monkeypatch.setenv("PIP_CONFIG_FILE", os.devnull)
    monkeypatch.setenv("PIP_CACHE_DIR", str(tmp_path / "pip-cache"))


@pytest.fixture(scope="session")
def qapp():
    """The one QApplication of the session (offscreen)."""
    from PySide6.QtWidgets import QApplication

    app = QApplication.instance() or QApplication([])
    assert isinstance(app, QApplication), "a QCoreApplication without widgets support already exists"
    return app


@pytest.fixture
def recording_window(qapp):
    """A stand-in IDE window that records every call made on it (tests/support/ide/recording_window.py);
    deleted after the test, once the GUI-thread calls posted to it have run."""
    from support.ide.qt_wait import flush_qt_calls
    from support.ide.recording_window import RecordingWindow

    window = RecordingWindow()
    yield window
    flush_qt_calls()
    window.deleteLater()
