import logging
import os
import sys

import pytest

# The tests import the package from the installed wheel, or from the source
# tree after `scripts/dev-build` (which compiles the modules in place).
HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)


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
def workbook():
    """A workbook id no other test uses (the broker is shared by the session)."""
    from support.peers import new_id

    return new_id()


@pytest.fixture
def quiet_connections(broker, monkeypatch):
    """Peers connect without the connect-time work of their type, which would send them requests of its own."""
    from support.connect_tasks import CONNECT_TASKS

    for name in CONNECT_TASKS:
        monkeypatch.setattr(broker.quastor, name, None, raising=False)


@pytest.fixture
def broker_log(caplog):
    """The broker logger's records from DEBUG up; `broker_log.lines(level)` gives their texts."""
    from support.broker_log import QUASTOR_LOGGER, BrokerLog

    with caplog.at_level(logging.DEBUG, logger=QUASTOR_LOGGER):
        yield BrokerLog(caplog)


@pytest.fixture
def module_values(broker, monkeypatch):
    """Sets broker module values (limits, CHUNK_SIZE, ...) for one test; they are restored after it."""

    def set_values(**values):
        for name, value in values.items():
            monkeypatch.setattr(broker.quastor, name, value, raising=False)

    return set_values
