import logging

import pytest

from events_support import QUASTOR_LOGGER, LogWatch, new_workbook_id


@pytest.fixture
def workbook_id() -> str:
    return new_workbook_id()


@pytest.fixture
def broker_logs(caplog):
    """Every line the broker logs during the test, debug lines included."""
    with caplog.at_level(logging.DEBUG, logger=QUASTOR_LOGGER):
        yield LogWatch(caplog)


@pytest.fixture
def module_value(broker):
    """Sets a value of the broker module for one test and restores it afterwards."""
    missing = object()
    saved = {}

    def set_value(name, value):
        if name not in saved:
            saved[name] = getattr(broker.quastor, name, missing)
        broker.call(setattr, broker.quastor, name, value)

    yield set_value
    for name, value in saved.items():
        if value is missing:
            broker.call(delattr, broker.quastor, name)
        else:
            broker.call(setattr, broker.quastor, name, value)
