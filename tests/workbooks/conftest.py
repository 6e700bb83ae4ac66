"""Fixtures of the workbook tests: connect-time work of some peer types switched off, sockets registered by hand."""

from __future__ import annotations

import pytest

from support.connect_tasks import CONNECT_TASKS


@pytest.fixture
def quiet(module_values):
    """`quiet("on_kernel_connection", ...)`: peers of those types connect without connect-time work."""

    def silence(*names):
        for name in names:
            assert name in CONNECT_TASKS
            module_values(**{name: None})

    return silence


@pytest.fixture
def registry(broker):
    """`registry.add(client_type, client_id, socket)`: a socket object registered by hand, removed after the test."""

    class Registry:
        def __init__(self):
            self.added = []

        def add(self, client_type, client_id, socket):
            self.added.append((client_type, client_id))
            broker.call(lambda: broker.manager.active_connections.setdefault(client_type, {}).__setitem__(client_id, socket))

    made = Registry()
    yield made

    def remove_all():
        for client_type, client_id in made.added:
            broker.manager.active_connections.get(client_type, {}).pop(client_id, None)

    broker.call(remove_all)
