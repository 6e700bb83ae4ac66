"""Fixtures of the connect-time tests."""

from __future__ import annotations

import pytest

from kernel_processes.helpers import StandIns
from support.connect_tasks import CONNECT_TASKS

from .helpers import new_id


@pytest.fixture
def workbook(broker):
    """A fresh workbook id; whatever kernel is still filed under it is ended after the test."""
    workbook_id = new_id()
    yield workbook_id
    broker.call(broker.manager.terminate_kernel, workbook_id)


@pytest.fixture
def module_value(quastor, monkeypatch):
    """Sets a broker module value for one test; restored afterwards."""

    def set_value(name, value):
        monkeypatch.setattr(quastor, name, value, raising=False)

    return set_value


@pytest.fixture
def quiet(module_value):
    """`quiet("on_kernel_connection", ...)`: peers of those types connect without connect-time work."""

    def silence(*names):
        for name in names:
            assert name in CONNECT_TASKS
            module_value(name, None)

    return silence


@pytest.fixture
def stand_ins(tmp_path, monkeypatch):
    """Kernels started in the test run a stand-in program instead of the kernel program."""
    stand_ins = StandIns(tmp_path, monkeypatch)
    yield stand_ins
    stand_ins.cleanup()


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
