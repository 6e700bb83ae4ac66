"""A manager that nothing holds any more is freed with its result batcher, although the two refer to
each other and what they hold may refer back to them: the cyclic garbage collector sees through both."""

from __future__ import annotations

import gc
import weakref

import pytest

from vexolt_master.business_layer import quastor


class Held:
    """A value kept in the manager or its batcher; `back` refers to the manager."""

    def __init__(self, manager):
        self.back = manager


def keep_in_table(manager, held):
    manager.client_args["someone"] = held


def keep_in_queue(manager, held):
    manager._result_batcher._pending["wb"] = [held]


def keep_as_batcher_attribute(manager, held):
    manager._result_batcher.extra = held


def keep_as_batcher_manager(manager, held):
    manager._result_batcher._manager = held


@pytest.mark.parametrize("keep", [keep_in_table, keep_in_queue, keep_as_batcher_attribute, keep_as_batcher_manager])
def test_an_unreferenced_manager_is_freed_with_its_batcher(keep):
    manager = quastor.ConnectionManager()
    held = Held(manager)
    keep(manager, held)
    freed = weakref.ref(held)
    del manager, held
    gc.collect()
    assert freed() is None


@pytest.mark.parametrize("manager", [None, object()], ids=["None", "another object"])
def test_the_batcher_takes_any_manager(manager):
    batcher = quastor.ResultBatcher(manager)
    assert batcher._manager is manager
    batcher._manager = None
    assert batcher._manager is None
    batcher._manager = manager
    assert batcher._manager is manager
