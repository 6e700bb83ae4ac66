"""Fixtures of the add-in handler tests: fresh workbook ids, quiet connections, the broker's log."""

from __future__ import annotations

import logging
import uuid

import pytest

from .peers import QUASTOR_LOGGER, BrokerLog


@pytest.fixture
def workbook():
    """A workbook id no other test uses (the broker is shared by the session)."""
    return "wb-" + uuid.uuid4().hex[:12]


@pytest.fixture(autouse=True)
def quiet_connections(broker, monkeypatch):
    """Peers connect without the connect-time work of their type.

    These tests check exactly what each peer receives; the connect-time work
    would ask the add-in for its whole state and push it to the IDE and the
    kernel under them.
    """
    for name in ("on_addin_coonection", "on_ide_connection", "on_kernel_connection"):
        monkeypatch.setattr(broker.quastor, name, None, raising=False)


@pytest.fixture
def broker_log(caplog):
    """The broker logger's records from DEBUG up."""
    with caplog.at_level(logging.DEBUG, logger=QUASTOR_LOGGER):
        yield BrokerLog(caplog)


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
def kernels(broker):
    """Workbook ids whose kernel process the test starts; whatever is left is terminated at the end."""
    started = []
    yield started
    for workbook_id in started:
        broker.call(broker.manager.terminate_kernel, workbook_id)
