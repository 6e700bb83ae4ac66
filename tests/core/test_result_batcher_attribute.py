"""The manager's `_result_batcher` is an ordinary attribute: code holding the
manager may replace it, with None too, as with any attribute of the host's
objects."""

from __future__ import annotations

import pytest

from vexolt_master.business_layer import quastor


@pytest.mark.parametrize("replacement", [None, object()], ids=["None", "another object"])
def test_the_result_batcher_can_be_replaced(replacement):
    manager = quastor.ConnectionManager()
    manager._result_batcher = replacement
    assert manager._result_batcher is replacement
