"""Fixtures of the main-road tests: fresh workbook ids, the broker's log, quiet connections."""

from __future__ import annotations

import logging
import uuid

import pytest

QUASTOR_LOGGER = "vexolt_master.business_layer.quastor"


@pytest.fixture
def workbook():
    """A workbook id no other test uses (the broker is shared by the session)."""
    return "wb-" + uuid.uuid4().hex[:12]


@pytest.fixture(autouse=True)
def quiet_connections(broker, monkeypatch):
    """Peers connect without the connect-time work of their type.

    These tests drive the module cache and the kernel themselves; the
    connect-time work would ask the add-in for its whole state and push
    modules to the kernel under them.
    """
    for name in ("on_addin_coonection", "on_ide_connection", "on_kernel_connection"):
        monkeypatch.setattr(broker.quastor, name, None, raising=False)


@pytest.fixture
def broker_log(caplog):
    """The broker logger's records from DEBUG up; `broker_log.lines(level)` gives their texts."""

    class BrokerLog:
        def lines(self, level=None):
            return [
                record.getMessage()
                for record in caplog.records
                if record.name == QUASTOR_LOGGER and (level is None or record.levelno == level)
            ]

        def warnings(self):
            return self.lines(logging.WARNING)

    with caplog.at_level(logging.DEBUG, logger=QUASTOR_LOGGER):
        yield BrokerLog()


@pytest.fixture
def kernels(broker):
    """Workbook ids whose kernel process the test starts; whatever is left is terminated at the end."""
    started = []
    yield started
    for workbook_id in started:
        broker.call(broker.manager.terminate_kernel, workbook_id)
