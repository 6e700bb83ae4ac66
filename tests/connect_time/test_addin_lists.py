"""The conversions of the add-in's function and package lists into the broker's forms."""

from __future__ import annotations

import logging

import pytest


def entry(module, function, excel, dimension="Scalar", streaming=False):
    return {"module_name": module, "function_name": function, "excel_name": excel,
            "dimension": dimension, "streaming": streaming}


@pytest.mark.parametrize(
    "item, expected",
    [
        ({"module": "m", "function": "f", "excel_name": "F"}, [entry("m", "f", "F")]),
        ({"module_name": "m", "function_name": "f", "excel_name": "F"}, [entry("m", "f", "F")]),
        ({"module": "m", "module_name": "other", "function": "f", "excel_name": "F", "dimension": "Array",
          "streaming": True, "extra": 1}, [entry("m", "f", "F", "Array", True)]),
        # "module" wins whenever it is present, even empty or null.
        ({"module": "", "module_name": "m", "function": "f", "excel_name": "F"}, []),
        ({"module": None, "module_name": "m", "function": "f", "excel_name": "F"}, []),
        ({"module": "m", "function": "f"}, []),
        ({"module": "m", "function_name": "", "excel_name": "F"}, []),
        # Values are passed through untested.
        ({"module": "m", "function": "f", "excel_name": "F", "dimension": None, "streaming": "yes"},
         [entry("m", "f", "F", None, "yes")]),
        ("not a map", []),
        (["m", "f", "F"], []),
    ],
)
def test_function_items_become_published_entries(broker, quastor, item, expected):
    result = broker.call(quastor.get_functions_from_addin_message, {"functions": [item]})
    assert result == expected
    assert all(list(converted) == ["module_name", "function_name", "excel_name", "dimension", "streaming"]
               for converted in result)


def test_function_list_keeps_order_and_counts_every_item_received(broker, quastor, broker_log):
    functions = [{"module": "a", "function": "f", "excel_name": "A"}, 3,
                 {"module": "b", "function": "g"}, {"module": "c", "function": "h", "excel_name": "C"}]
    result = broker.call(quastor.get_functions_from_addin_message, {"functions": functions})
    assert [item["excel_name"] for item in result] == ["A", "C"]
    assert broker_log.lines(logging.INFO)[-1] == "[Server] Client syncing 4 functions"


@pytest.mark.parametrize("message, expected", [({}, []), ({"functions": "text"}, []), ({"functions": {"a": 1}}, [])])
def test_function_lists_without_items_give_no_entries(broker, quastor, message, expected):
    assert broker.call(quastor.get_functions_from_addin_message, message) == expected


@pytest.mark.parametrize("message", [{"functions": None}, {"functions": 5}, None, [], "functions"])
def test_function_conversion_refuses_values_without_items(broker, quastor, message):
    with pytest.raises(TypeError):
        broker.call(quastor.get_functions_from_addin_message, message)


def test_package_conversion_marks_every_entry_pending_in_place(broker, quastor):
    packages = [{"name": "numpy", "version": "1.0", "status": "installed"}, {"name": "pandas", "version": ""}]
    paths = ["/opt/lib", {"path": "/opt/other"}]
    message = {"packages": packages, "python_paths": paths}

    result = broker.call(quastor.get_pacakages_and_python_paths_from_addin_message, message)

    assert isinstance(result, tuple) and len(result) == 2
    assert result[0] is packages and result[1] is paths
    assert packages == [{"name": "numpy", "version": "1.0", "status": "pending"},
                        {"name": "pandas", "version": "", "status": "pending"}]


def test_package_conversion_gives_new_empty_lists_for_missing_keys(broker, quastor):
    first = broker.call(quastor.get_pacakages_and_python_paths_from_addin_message, {})
    second = broker.call(quastor.get_pacakages_and_python_paths_from_addin_message, {})
    assert first == ([], [])
    assert first[0] is not second[0] and first[0] is not first[1]


def test_package_conversion_refuses_an_entry_that_is_not_a_map(broker, quastor):
    packages = [{"name": "a"}, "junk", {"name": "b"}]
    with pytest.raises(TypeError):
        broker.call(quastor.get_pacakages_and_python_paths_from_addin_message, {"packages": packages})
    assert packages == [{"name": "a", "status": "pending"}, "junk", {"name": "b"}]


@pytest.mark.parametrize("message", [None, ["packages"], {"packages": None}, {"packages": 3}])
def test_package_conversion_refuses_what_it_cannot_walk(broker, quastor, message):
    with pytest.raises(TypeError) as raised:
        broker.call(quastor.get_pacakages_and_python_paths_from_addin_message, message)
    if not isinstance(message, dict):
        assert "message" in str(raised.value)

