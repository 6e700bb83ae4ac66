"""The two shapes of a workbook's event-handler assignments and the conversions between them."""

from __future__ import annotations

import logging

import pytest

ADDIN_CONFIG = {
    "Sheet1": {
        "ObjectType": "Worksheet",
        "events": {
            "onChanged": {"module_name": "sheet_events", "function_name": "changed", "extra": [1, 2]},
            "onActivated": {"module_name": "sheet_events", "function_name": "activated", "object_type": "stale"},
        },
    },
    "Empty": {"ObjectType": "Chart", "events": {}},
    "Book1": {"ObjectType": "Workbook", "events": {"onSaved": {"module_name": "book", "function_name": "saved"}}},
}


def test_addin_configuration_to_registrations_and_back(broker):
    quastor = broker.quastor
    registrations = broker.call(quastor._events_from_addin_to_ide, ADDIN_CONFIG)
    # Keys are (object id, event name) tuples in the input's order; every copy names its object's
    # type, replacing a stale "object_type"; the object without events contributes nothing.
    assert list(registrations.items()) == [
        (("Sheet1", "onChanged"),
         {"module_name": "sheet_events", "function_name": "changed", "extra": [1, 2], "object_type": "Worksheet"}),
        (("Sheet1", "onActivated"),
         {"module_name": "sheet_events", "function_name": "activated", "object_type": "Worksheet"}),
        (("Book1", "onSaved"), {"module_name": "book", "function_name": "saved", "object_type": "Workbook"}),
    ]

    back = broker.call(quastor._events_from_ide_to_addin, registrations)
    assert back == {
        "Sheet1": {
            "ObjectType": "Worksheet",
            "events": {
                "onChanged": {"module_name": "sheet_events", "function_name": "changed", "extra": [1, 2],
                              "object_type": "Worksheet"},
                "onActivated": {"module_name": "sheet_events", "function_name": "activated",
                                "object_type": "Worksheet"},
            },
        },
        "Book1": {"ObjectType": "Workbook",
                  "events": {"onSaved": {"module_name": "book", "function_name": "saved", "object_type": "Workbook"}}},
    }
    assert [list(entry) for entry in back.values()] == [["ObjectType", "events"]] * 2
    assert list(back["Sheet1"]["events"]) == ["onChanged", "onActivated"]


def test_objects_follow_their_first_registration_whose_type_wins(broker):
    registrations = {
        ("Chart1", "onClick"): {"function_name": "a", "object_type": "Chart"},
        ("Sheet1", "onChanged"): {"function_name": "b", "object_type": "Worksheet"},
        ("Chart1", "onHover"): {"function_name": "c", "object_type": "Shape"},
        ("Chart1", "onMove"): {"function_name": "d"},
    }
    config = broker.call(broker.quastor._events_from_ide_to_addin, registrations)
    assert list(config) == ["Chart1", "Sheet1"]
    chart = config["Chart1"]
    assert chart["ObjectType"] == "Chart"
    assert list(chart["events"]) == ["onClick", "onHover", "onMove"]
    # Each event keeps its own "object_type"; a later registration needs none.
    assert chart["events"]["onHover"] == {"function_name": "c", "object_type": "Shape"}
    assert chart["events"]["onMove"] == {"function_name": "d"}


@pytest.mark.parametrize("direction", ["addin_to_ide", "ide_to_addin"])
def test_results_are_shallow_copies(broker, direction):
    nested = ["shared"]
    if direction == "addin_to_ide":
        source = {"Sheet1": {"ObjectType": "Worksheet", "events": {"onChanged": {"args": nested}}}}
        result = broker.call(broker.quastor._events_from_addin_to_ide, source)
        entry = result[("Sheet1", "onChanged")]
        original = source["Sheet1"]["events"]["onChanged"]
    else:
        source = {("Sheet1", "onChanged"): {"object_type": "Worksheet", "args": nested}}
        result = broker.call(broker.quastor._events_from_ide_to_addin, source)
        entry = result["Sheet1"]["events"]["onChanged"]
        original = source[("Sheet1", "onChanged")]

    entry["added"] = True
    entry["args"].append("changed")
    assert "added" not in original
    assert original["args"] == ["shared", "changed"]


@pytest.mark.parametrize("function", ["_events_from_addin_to_ide", "_events_from_ide_to_addin"])
def test_empty_input_gives_empty_result(broker, function):
    assert broker.call(getattr(broker.quastor, function), {}) == {}


@pytest.mark.parametrize(
    "function, argument, value",
    [
        ("_events_from_addin_to_ide", "config", None),
        ("_events_from_addin_to_ide", "config", [("Sheet1", {})]),
        ("_events_from_ide_to_addin", "events", None),
        ("_events_from_ide_to_addin", "events", "Sheet1"),
    ],
)
def test_an_argument_that_is_not_a_map_is_refused(broker, function, argument, value):
    with pytest.raises(TypeError, match="%s\\(\\) argument '%s' must be dict" % (function, argument)):
        broker.call(getattr(broker.quastor, function), value)


GOOD_OBJECT = {"ObjectType": "Worksheet", "events": {"onChanged": {"function_name": "changed"}}}


@pytest.mark.parametrize(
    "bad_entry, reason",
    [
        (None, "is not a map"),
        (["Worksheet"], "is not a map"),
        ({"events": {"onChanged": {}}}, 'has no "ObjectType"'),
        ({"ObjectType": "Chart"}, 'has no "events" map'),
        ({"ObjectType": "Chart", "events": None}, 'has no "events" map'),
        ({"ObjectType": "Chart", "events": ["onClick"]}, 'has no "events" map'),
        ({"ObjectType": "Chart", "events": {"onClick": None}}, "is not a map"),
        ({"ObjectType": "Chart", "events": {"onClick": 7}}, "is not a map"),
        ({"ObjectType": "Chart", "events": {"onClick": "text"}}, "is not a map"),
    ],
)
def test_malformed_addin_entries_are_skipped_with_one_warning(broker, broker_log, bad_entry, reason):
    config = {"Bad": bad_entry, "Sheet1": GOOD_OBJECT}
    result = broker.call(broker.quastor._events_from_addin_to_ide, config)
    assert result == {("Sheet1", "onChanged"): {"function_name": "changed", "object_type": "Worksheet"}}
    warnings = [line for line in broker_log.lines(logging.WARNING) if "add-in event configuration" in line]
    assert len(warnings) == 1
    assert "Skipped 1 malformed entry" in warnings[0] and reason in warnings[0]


@pytest.mark.parametrize(
    "bad_key, bad_registration, reason",
    [
        ("Sheet", {"object_type": "Worksheet"}, "is not an (object id, event name) pair"),
        (("Sheet2", "onChanged", "extra"), {"object_type": "Worksheet"}, "is not an (object id, event name) pair"),
        (7, {"object_type": "Worksheet"}, "is not an (object id, event name) pair"),
        (("Sheet2", "onChanged"), None, "is not a map"),
        (("Sheet2", "onChanged"), {"function_name": "no_type"}, 'has no "object_type"'),
    ],
)
def test_malformed_registrations_are_skipped_with_one_warning(broker, broker_log, bad_key, bad_registration, reason):
    registrations = {bad_key: bad_registration, ("Sheet1", "onChanged"): {"object_type": "Worksheet"}}
    result = broker.call(broker.quastor._events_from_ide_to_addin, registrations)
    assert result == {"Sheet1": {"ObjectType": "Worksheet", "events": {"onChanged": {"object_type": "Worksheet"}}}}
    warnings = [line for line in broker_log.lines(logging.WARNING) if "handler registrations" in line]
    assert len(warnings) == 1 and reason in warnings[0]


def test_an_object_gets_its_type_from_its_first_well_formed_registration(broker, broker_log):
    registrations = {
        ("Sheet1", "onChanged"): {"function_name": "untyped"},
        ("Sheet1", "onActivated"): {"function_name": "typed", "object_type": "Worksheet"},
    }
    result = broker.call(broker.quastor._events_from_ide_to_addin, registrations)
    assert result == {
        "Sheet1": {"ObjectType": "Worksheet",
                   "events": {"onActivated": {"function_name": "typed", "object_type": "Worksheet"}}}
    }
    assert any('has no "object_type"' in line for line in broker_log.lines(logging.WARNING))


def test_a_flood_of_malformed_entries_makes_one_short_warning(broker, broker_log):
    config = {"x" * 10000 + str(n): None for n in range(1000)}
    assert broker.call(broker.quastor._events_from_addin_to_ide, config) == {}
    warnings = [line for line in broker_log.lines(logging.WARNING) if "add-in event configuration" in line]
    assert len(warnings) == 1
    assert "Skipped 1000 malformed entries" in warnings[0]
    assert len(warnings[0]) < 400
