"""Fixtures of the IDE handler tests: fresh workbook ids, quiet connections, stored table entries."""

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
def stored(broker):
    """`stored(table, workbook, value)` files a value in one of the manager's tables for this test."""
    filed = []

    def store(table, workbook_id, value):
        broker.call(getattr(broker.manager, table).__setitem__, workbook_id, value)
        filed.append((table, workbook_id))

    yield store
    for table, workbook_id in filed:
        broker.call(getattr(broker.manager, table).pop, workbook_id, None)
