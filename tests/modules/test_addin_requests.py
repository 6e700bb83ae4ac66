"""The requests for a workbook's modules and functions, answered by the fake add-in."""

from __future__ import annotations

import logging

import pytest

from support.addin_requests import check_answer_from_state, check_defaults, check_type_error, run_against_addin

pytestmark = pytest.mark.usefixtures("quiet_connections")


FUNCTIONS = [{"module": "m", "function": "f", "excel_name": "F", "dimension": "Scalar", "streaming": False}]


def test_modules_replace_the_workbooks_cache_entry(broker, manager, on_broker, workbook, broker_log):
    broker.call(manager.save_module, workbook, "old", "gone = True")
    addin, modules = run_against_addin(broker, on_broker, workbook, "modules", modules={"m": "x = 1"})
    assert modules == {"m": "x = 1"}
    # The cache entry is the reply's own map, not a merge with what was cached.
    assert manager.workbook_modules[workbook] is modules
    assert "Fetched 1 modules from workbook: " + workbook in broker_log.lines(logging.DEBUG)


def test_reply_without_modules_empties_the_entry(broker, manager, on_broker, workbook, broker_log):
    broker.call(manager.save_module, workbook, "old", "gone = True")
    _, modules = run_against_addin(broker, on_broker, workbook, "modules", reply={})
    assert modules == {} and manager.workbook_modules[workbook] == {}
    assert "Fetched 0 modules from workbook: " + workbook in broker_log.lines(logging.DEBUG)


@pytest.mark.parametrize(
    "modules, problem",
    [
        (None, "the module map is NoneType, not a map"),
        (["m"], "the module map is list, not a map"),
        ("x = 1", "the module map is str, not a map"),
        ({"good": "x = 1", "bad": 5}, "the code of module 'bad' is int, not text"),
        ({"m": None}, "the code of module 'm' is NoneType, not text"),
    ],
)
def test_modules_that_are_not_texts_are_refused_and_the_cache_is_kept(broker, manager, on_broker, workbook, broker_log, modules, problem):
    broker.call(manager.save_module, workbook, "kept", "x = 1")
    _, result = run_against_addin(broker, on_broker, workbook, "modules", reply={"modules": modules})
    assert result == {}
    assert manager.workbook_modules[workbook] == {"kept": "x = 1"}
    assert "Ignored the modules from workbook %s: %s" % (workbook, problem) in broker_log.warnings()


@pytest.mark.parametrize(
    "kind, state, expected, info",
    [
        ("functions", {"functions": FUNCTIONS}, FUNCTIONS, "Received 1 functions from addin for workbook "),
        ("functions", {}, [], "Received 0 functions from addin for workbook "),
    ],
)
def test_information_from_the_addins_state(broker, on_broker, workbook, broker_log, kind, state, expected, info):
    check_answer_from_state(broker, on_broker, workbook, broker_log, kind, state, expected, info)


@pytest.mark.parametrize(
    "kind, reply, expected",
    [
        ("functions", {}, []),
    ],
)
def test_absent_or_false_values_take_their_defaults(broker, on_broker, workbook, kind, reply, expected):
    check_defaults(broker, on_broker, workbook, kind, reply, expected)


@pytest.mark.parametrize(
    "kind, reply",
    [
        ("functions", {"functions": None}),
        ("functions", {"functions": {"f": 1}}),
    ],
)
def test_values_of_the_wrong_kind_fail_with_a_type_error(broker, on_broker, workbook, kind, reply):
    check_type_error(broker, on_broker, workbook, kind, reply)
