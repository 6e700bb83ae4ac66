"""Fixtures of the workbook-state tests: fresh workbook ids, calls on the broker's loop, short time-outs."""

from __future__ import annotations

import functools

import pytest

from support.waiting import on_broker as run_on_broker


@pytest.fixture
def on_broker(broker):
    """`await on_broker(coroutine)`: runs a coroutine on the broker's loop from a test's own loop."""
    return functools.partial(run_on_broker, broker)


@pytest.fixture
def short_addin_timeout(quastor, monkeypatch):
    """Requests to an add-in give up after 0.3 s instead of 10 s."""
    monkeypatch.setattr(quastor, "ADDIN_REQUEST_TIMEOUT", 0.3)
