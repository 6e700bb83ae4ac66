"""Fixtures of the kernel process tests."""

import pytest

from support.ids import new_id


@pytest.fixture
def workbooks(broker):
    """Makes fresh workbook ids; whatever kernel is filed under them is terminated at the end."""
    made = []

    def make() -> str:
        made.append(new_id())
        return made[-1]

    yield make
    for workbook_id in made:
        broker.call(broker.manager.terminate_kernel, workbook_id)


@pytest.fixture
def restore_port(broker):
    yield
    broker.call(broker.quastor.set_port, broker.port)
