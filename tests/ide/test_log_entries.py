"""The add-in's log entries, re-logged on the loggers "addin" and "addin." + script name."""

from __future__ import annotations

import asyncio
import logging

import pytest

from support import FakeAddin
from support.ids import new_id
from support.peers import connected_in_order

# The connect-time work would send the peers requests of its own; the broker's settings store is
# rooted in the test's folder.
pytestmark = pytest.mark.usefixtures("quiet_connections", "settings_store")

DEBUG, INFO, WARNING, ERROR = logging.DEBUG, logging.INFO, logging.WARNING, logging.ERROR


def send_entries(broker, addin_log, workbook, entries):
    """Sends the entries from the workbook's add-in, then a marker entry; returns the records before the marker.

    Entries of one connection are logged in the order sent, so the marker comes last.
    """
    marker = new_id("marker")

    async def scenario():
        async with connected_in_order(FakeAddin(broker.base_url, workbook)) as addin:
            for entry in entries:
                await addin.send({"type": "log_entry", **entry})
            await addin.send({"type": "log_entry", "level": "ERROR", "messages": [marker]})
            await addin_log.wait_for_line(marker)

    asyncio.run(scenario())
    records = addin_log.entries()
    return records[:records.index(("addin", ERROR, marker))]


def call_handler(broker, *args):
    """Awaits the handler on the broker's loop; gives its result or raises what it raised."""

    async def invoke():
        return await broker.quastor.handle_log_entry(*args)

    return broker.run(invoke())


@pytest.mark.parametrize(
    "entry, expected",
    [
        ({"level": "info", "messages": ["Loaded", 3, True], "caller": "at init (https://host/scripts/taskpane.js:12:5)"},
         ("addin.taskpane", INFO, "Loaded 3 True")),
        ({"level": "INFO", "messages": [{"a": 1, "é": [1, 2]}]}, ("addin", INFO, '{"a": 1, "\\u00e9": [1, 2]}')),
        ({"level": "INFO", "messages": [[1, "two", None], "tail"]}, ("addin", INFO, '[1, "two", null] tail')),
        ({"level": "INFO", "messages": [0.1, 30.0, None, False, -7]}, ("addin", INFO, "0.1 30.0 None False -7")),
        ({"messages": ["no level"]}, ("addin", DEBUG, "no level")),
        ({"level": "", "messages": ["empty level"]}, ("addin", DEBUG, "empty level")),
        ({"level": "WaRn", "messages": ["warn"]}, ("addin", DEBUG, "warn")),
        ({"level": "critical", "messages": ["critical"]}, ("addin", DEBUG, "critical")),
        ({"level": "Warning", "messages": ["warning"]}, ("addin", WARNING, "warning")),
        ({"level": "error", "messages": ["error"]}, ("addin", ERROR, "error")),
        ({"level": "INFO", "messages": []}, ("addin", INFO, "")),
        ({"level": "INFO"}, ("addin", INFO, "")),
        ({"level": "INFO", "messages": ["x"], "caller": "main.js"}, ("addin", INFO, "x")),
        ({"level": "INFO", "messages": ["x"], "caller": "/main.js:12"}, ("addin", INFO, "x")),
        ({"level": "INFO", "messages": ["x"], "caller": "/app/bundle.min.js:1:200"}, ("addin.bundle.min", INFO, "x")),
        ({"level": "INFO", "messages": ["x"], "caller": "/a/first.js:1:2\n    at /b/second.js:3:4"},
         ("addin.first", INFO, "x")),
        ({"level": "INFO", "messages": ["x"], "caller": None}, ("addin", INFO, "x")),
    ],
    ids=["script-and-plain-parts", "map-as-json", "list-as-json", "numbers-and-constants", "no-level",
         "empty-level", "warn", "critical", "warning", "error", "no-parts", "no-messages", "caller-without-location",
         "caller-without-column", "dotted-script", "first-location", "null-caller"],
)
def test_an_entry_is_logged_once_on_its_script_logger_at_its_level(broker, workbook, addin_log, entry, expected):
    assert send_entries(broker, addin_log, workbook, [entry]) == [expected]


def test_entries_are_logged_in_the_order_they_arrive(broker, workbook, addin_log):
    entries = [{"level": "INFO", "messages": ["entry", n]} for n in range(20)]

    records = send_entries(broker, addin_log, workbook, entries)

    assert [text for _, _, text in records] == ["entry %d" % n for n in range(20)]


@pytest.mark.parametrize(
    "entry, expected",
    [
        ({"level": "ERROR", "messages": ["done\nERROR vexolt: forged", "\r\n"]},
         ("addin", ERROR, "done\\nERROR vexolt: forged \\r\\n")),
        ({"level": "INFO", "messages": ["x"], "caller": "/evil\nERROR forged.js:1:2"},
         ("addin.evil\\nERROR forged", INFO, "x")),
    ],
    ids=["text", "script-name"],
)
def test_line_breaks_of_an_entry_cannot_forge_log_lines(broker, workbook, addin_log, entry, expected):
    records = send_entries(broker, addin_log, workbook, [entry])

    assert records == [expected]
    assert all("\n" not in name and "\n" not in text for name, _, text in records)


def test_each_entry_gets_its_loggers_from_the_current_get_logger(broker, monkeypatch):
    asked = []
    real = broker.quastor.get_logger

    def recording_get_logger(name):
        asked.append(name)
        return real(name)

    monkeypatch.setattr(broker.quastor, "get_logger", recording_get_logger)
    call_handler(broker, "wb", {"level": "ERROR", "messages": ["m"], "caller": "/s/tool.js:1:1"})

    assert asked == ["addin.tool"]


@pytest.mark.parametrize(
    "part, error, text",
    [
        ({(1, 2): "tuple key"}, "keys must be str, int, float, bool or None, not tuple", "{(1, 2): 'tuple key'}"),
        ([{1, 2}], "Object of type set is not JSON serializable", "[{1, 2}]"),
    ],
    ids=["tuple-key", "set-item"],
)
def test_a_part_json_cannot_write_is_logged_in_its_text_form(broker, addin_log, part, error, text):
    call_handler(broker, "wb", {"level": "WARNING", "messages": ["before", part, "after"]})

    assert addin_log.entries() == [
        ("addin", DEBUG, "Failed to serialize object: " + error),
        ("addin", WARNING, "before " + text + " after"),
    ]


def test_a_self_containing_list_is_logged_in_its_text_form(broker, addin_log):
    loop = []
    loop.append(loop)

    call_handler(broker, "wb", {"level": "INFO", "messages": [loop]})

    assert addin_log.entries() == [("addin", DEBUG, "Failed to serialize object: Circular reference detected"),
                                   ("addin", INFO, "[[...]]")]


def test_an_entry_below_its_loggers_level_is_not_logged(broker, addin_log, caplog):
    caplog.set_level(logging.WARNING, logger="addin")

    call_handler(broker, "wb", {"level": "INFO", "messages": ["quiet", {(1,): "never written"}]})
    call_handler(broker, "wb", {"level": "WARNING", "messages": ["loud"]})

    assert addin_log.entries() == [("addin", WARNING, "loud")]


@pytest.mark.parametrize(
    "fields, error",
    [
        ({"level": 5}, "log_entry field 'level' must be str, not int"),
        ({"level": None}, "log_entry field 'level' must be str, not NoneType"),
        ({"messages": 7}, "'int' object is not iterable"),
        ({"messages": None}, "'NoneType' object is not iterable"),
        ({"caller": 12}, "log_entry field 'caller' must be str, not int"),
        ({"caller": ["/a.js:1:2"]}, "log_entry field 'caller' must be str, not list"),
    ],
    ids=["level-number", "level-null", "messages-number", "messages-null", "caller-number", "caller-list"],
)
def test_an_entry_with_fields_of_the_wrong_kind_is_refused_without_a_record(broker, addin_log, fields, error):
    with pytest.raises(TypeError) as refused:
        call_handler(broker, "wb", {"level": "ERROR", "messages": ["m"], **fields})

    assert str(refused.value) == error
    assert addin_log.entries() == []


def test_a_refused_entry_leaves_the_addins_later_entries_logged(broker, workbook, addin_log):
    records = send_entries(broker, addin_log, workbook, [
        {"level": 3, "messages": ["refused"]},
        {"level": "INFO", "messages": ["kept"]},
    ])

    assert records == [("addin", INFO, "kept")]


def test_a_falsy_caller_of_any_kind_names_no_script(broker, addin_log):
    for caller in (0, False, [], {}):
        call_handler(broker, "wb", {"level": "INFO", "messages": [repr(caller)], "caller": caller})

    assert addin_log.entries() == [("addin", INFO, "0"), ("addin", INFO, "False"), ("addin", INFO, "[]"),
                                   ("addin", INFO, "{}")]
