"""Fixtures of the main-road tests: fresh workbook ids, quiet connections, kernels to end."""

from __future__ import annotations

import pytest



@pytest.fixture(autouse=True)
def quiet_connections(quiet_connections):
    """Every test here runs with quiet connections.

    These tests drive the module cache and the kernel themselves; the
    connect-time work would ask the add-in for its whole state and push
    modules to the kernel under them.
    """


@pytest.fixture
def kernels(broker):
    """Workbook ids whose kernel process the test starts; whatever is left is terminated at the end."""
    started = []
    yield started
    for workbook_id in started:
        broker.call(broker.manager.terminate_kernel, workbook_id)
