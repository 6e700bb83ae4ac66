"""Fixtures of the add-in handler tests: fresh workbook ids, quiet connections, the broker's log."""

from __future__ import annotations


import pytest


@pytest.fixture(autouse=True)
def quiet_connections(quiet_connections):
    """Every test here runs with quiet connections.

    These tests check exactly what each peer receives; the connect-time work
    would ask the add-in for its whole state and push it to the IDE and the
    kernel under them.
    """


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
