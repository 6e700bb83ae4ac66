"""The request for a workbook's packages and search paths, answered by the fake add-in."""

from __future__ import annotations

import pytest

from support.addin_requests import check_answer_from_state, check_defaults, check_type_error

pytestmark = pytest.mark.usefixtures("quiet_connections")


PACKAGES = [{"name": "numpy", "version": "1.26", "status": "installed"}]


@pytest.mark.parametrize(
    "kind, state, expected, info",
    [
        ("packages", {"packages": PACKAGES, "python_paths": ["C:/lib", "D:/x"]},
         {"packages": PACKAGES, "python_paths": ["C:/lib", "D:/x"]},
         "Received 1 packages and 2 python paths from addin for workbook "),
    ],
)
def test_information_from_the_addins_state(broker, on_broker, workbook, broker_log, kind, state, expected, info):
    check_answer_from_state(broker, on_broker, workbook, broker_log, kind, state, expected, info)


@pytest.mark.parametrize(
    "kind, reply, expected",
    [
        ("packages", {}, {"packages": [], "python_paths": []}),
        ("packages", {"python_paths": ["p"]}, {"packages": [], "python_paths": ["p"]}),
    ],
)
def test_absent_or_false_values_take_their_defaults(broker, on_broker, workbook, kind, reply, expected):
    check_defaults(broker, on_broker, workbook, kind, reply, expected)


@pytest.mark.parametrize(
    "kind, reply",
    [
        ("packages", {"packages": 3}),
    ],
)
def test_values_of_the_wrong_kind_fail_with_a_type_error(broker, on_broker, workbook, kind, reply):
    check_type_error(broker, on_broker, workbook, kind, reply)
