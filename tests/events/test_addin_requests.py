"""The request for a workbook's event registrations, definitions and object tree, answered by the fake add-in."""

from __future__ import annotations

import pytest

from support.addin_requests import EVENTS, check_answer_from_state, check_defaults, check_type_error

pytestmark = pytest.mark.usefixtures("quiet_connections")


@pytest.mark.parametrize(
    "kind, state, expected, info",
    [
        ("events", {"events": EVENTS}, EVENTS,
         "Received 1 events_registered and 2 events_definition and 2 events_tree from addin for workbook "),
    ],
)
def test_information_from_the_addins_state(broker, on_broker, workbook, broker_log, kind, state, expected, info):
    check_answer_from_state(broker, on_broker, workbook, broker_log, kind, state, expected, info)


@pytest.mark.parametrize(
    "kind, reply, expected",
    [
        ("events", {}, {"events_registered": {}, "com_events_registered": {}, "events_definition": {}, "events_tree": {}}),
        ("events", {"events_registered": [], "events_definition": "", "events_tree": None, "com_events_registered": 0},
         {"events_registered": {}, "com_events_registered": {}, "events_definition": {}, "events_tree": {}}),
    ],
)
def test_absent_or_false_values_take_their_defaults(broker, on_broker, workbook, kind, reply, expected):
    check_defaults(broker, on_broker, workbook, kind, reply, expected)


@pytest.mark.parametrize(
    "kind, reply",
    [
        ("events", {"events_tree": 7}),
    ],
)
def test_values_of_the_wrong_kind_fail_with_a_type_error(broker, on_broker, workbook, kind, reply):
    check_type_error(broker, on_broker, workbook, kind, reply)
