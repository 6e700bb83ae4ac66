"""Fixtures of the workbook-state tests: fresh workbook ids, calls on the broker's loop, log capture."""

from __future__ import annotations

import asyncio
import logging
import uuid

import pytest

QUASTOR_LOGGER = "vexolt_master.business_layer.quastor"


@pytest.fixture
def quastor(broker):
    return broker.quastor


@pytest.fixture
def manager(broker):
    return broker.manager


@pytest.fixture
def workbook():
    """A workbook id no other test uses (the broker is shared by the session)."""
    return "wb-" + uuid.uuid4().hex[:12]


@pytest.fixture
def on_broker(broker):
    """`await on_broker(coroutine)`: runs a coroutine on the broker's loop from a test's own loop."""

    async def run(coroutine):
        return await asyncio.wrap_future(asyncio.run_coroutine_threadsafe(coroutine, broker.loop))

    return run


@pytest.fixture
def quiet_connections(quastor, monkeypatch):
    """Peers connect without the connect-time work of their type.

    These tests drive the module cache, the add-in requests, the published
    functions and the code sync themselves; the connect-time work would ask the
    fake add-in for its whole state and replace the cache under them.
    """
    for name in ("on_addin_coonection", "on_ide_connection", "on_kernel_connection"):
        monkeypatch.setattr(quastor, name, None, raising=False)


@pytest.fixture
def short_addin_timeout(quastor, monkeypatch):
    """Requests to an add-in give up after 0.3 s instead of 10 s."""
    monkeypatch.setattr(quastor, "ADDIN_REQUEST_TIMEOUT", 0.3)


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
