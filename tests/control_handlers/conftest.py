"""Fixtures of the settings, process-control and add-in log tests."""

from __future__ import annotations

import logging

import pytest

from .helpers import QUASTOR_LOGGER, LogRecords


@pytest.fixture(autouse=True)
def quiet_connections(quiet_connections):
    """Every test here runs with quiet connections: the connect-time work would send the peers requests of its own."""


@pytest.fixture
def broker_log(caplog):
    """Records of the broker's logger from DEBUG up."""
    with caplog.at_level(logging.DEBUG, logger=QUASTOR_LOGGER):
        yield LogRecords(caplog, [QUASTOR_LOGGER])


@pytest.fixture
def addin_log(caplog):
    """Records of the loggers the add-in's entries are re-logged under ("addin" and below), from DEBUG up."""
    with caplog.at_level(logging.DEBUG, logger="addin"):
        yield LogRecords(caplog, ["addin"])


@pytest.fixture(autouse=True)
def settings_store(broker, tmp_path, monkeypatch):
    """The broker's settings store, rooted in the test's own folder: no test reaches the user's settings."""
    store = broker.quastor.SettingsManager(base_dir=tmp_path / ".vexolt")
    monkeypatch.setattr(broker.quastor, "settings_manager", store)
    return store
