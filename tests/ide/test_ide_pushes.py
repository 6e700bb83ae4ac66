"""Pushes of workbook state to the IDE: one socket or every IDE, shapes, fill-ins and failures."""

from __future__ import annotations

import asyncio
import logging

import pytest

from support.connect_tasks import INFO_TYPES
from support.ids import new_id
from support.messages import about, types_of
from support.peers import addin, ide
from support.sockets import ScriptedSocket
from support.waiting import no_addin_connected, on_broker


# No connect-time work: the tests push the workbook state themselves.
pytestmark = pytest.mark.usefixtures("quiet_connections")


def put(broker, table, workbook, value):
    broker.call(getattr(broker.manager, table).__setitem__, workbook, value)


@pytest.mark.parametrize(
    "given, cached, name, expected_modules, expected_name",
    [
        (None, {"calc": "x = 1"}, "Book.xlsx", {"calc": "x = 1"}, "Book.xlsx"),
        ({}, {"calc": "x = 1"}, None, {"calc": "x = 1"}, ""),
        ({"given": ""}, {"calc": "x = 1"}, "Book.xlsx", {"given": ""}, "Book.xlsx"),
        (None, None, None, {}, ""),
    ],
)
def test_push_modules_to_every_ide(broker, manager, workbook, given, cached, name, expected_modules, expected_name):
    if cached is not None:
        put(broker, "workbook_modules", workbook, cached)
    if name is not None:
        put(broker, "client_names", workbook, name)

    async def scenario():
        async with ide(broker) as first, ide(broker, new_id("ide")) as second:
            await on_broker(broker, manager._push_modules(workbook, given))
            return [await peer.wait_for("workbook_connected", about(workbook)) for peer in (first, second)]

    try:
        for message in asyncio.run(scenario()):
            assert list(message) == ["type", "workbook_id", "modules", "name"]
            assert message == {"type": "workbook_connected", "workbook_id": workbook,
                               "modules": expected_modules, "name": expected_name}
    finally:
        broker.call(manager.client_names.pop, workbook, None)


def test_push_packages_fills_in_what_was_not_given(broker, manager, workbook):
    stored_packages = [{"name": "numpy", "version": "1.0", "status": "installed"}]
    put(broker, "workbook_packages", workbook, stored_packages)
    put(broker, "workbook_python_paths", workbook, ["/stored"])
    put(broker, "package_errors", workbook, {"numpy": ["failed"]})
    socket = ScriptedSocket()

    broker.run(manager._push_packages_and_python_paths(workbook, [], ["/given"], None, socket))
    broker.run(manager._push_packages_and_python_paths(new_id(), websocket=socket))

    filled, empty = socket.sent
    assert list(filled) == ["type", "workbook_id", "packages", "python_paths", "package_errors"]
    assert filled == {"type": "workbook_packages_update", "workbook_id": workbook, "packages": stored_packages,
                      "python_paths": ["/given"], "package_errors": {"numpy": ["failed"]}}
    assert (empty["packages"], empty["python_paths"], empty["package_errors"]) == ([], [], {})


@pytest.mark.parametrize("color, expected", [(None, {}), ("", {}), ("red", {"color": "red"})])
def test_console_line_has_a_colour_only_when_one_is_given(broker, manager, color, expected):
    socket = ScriptedSocket()
    broker.run(manager._push_message_to_ide_console("hello", color, socket))
    assert socket.sent == [{"type": "log_to_console", "content": "hello", **expected}]


def test_object_clear_message(broker, manager, workbook):
    socket = ScriptedSocket()
    broker.run(manager._push_object_clear(workbook, socket))
    assert socket.sent == [{"type": "object_registry_update", "action": "clear_all", "workbook_id": workbook}]
    assert list(socket.sent[0]) == ["type", "action", "workbook_id"]


@pytest.mark.parametrize(
    "push, failure_line",
    [
        (lambda m, w, s: m._push_modules(w, None, s), "Error pushing modules state: "),
        (lambda m, w, s: m._push_packages_and_python_paths(w, websocket=s),
         "Error pushing packages and python paths state: "),
        (lambda m, w, s: m._push_object_clear(w, s), "Error pushing object clear: "),
        (lambda m, w, s: m._push_message_to_ide_console("line", None, s), "Error pushing console message: "),
    ],
)
def test_a_failed_send_is_logged_and_not_raised(broker, manager, workbook, broker_log, push, failure_line):
    socket = ScriptedSocket(fail=RuntimeError("socket closed"))
    assert broker.run(push(manager, workbook, socket)) is None
    assert failure_line + "socket closed" in broker_log.lines(logging.ERROR)


def test_push_lines_name_the_socket_or_every_ide(broker, manager, workbook, broker_log):
    broker.run(manager._push_object_clear(workbook, ScriptedSocket()))
    broker.run(manager._push_object_clear(workbook))
    broker.run(manager._push_modules(workbook))
    debug = broker_log.lines(logging.DEBUG)
    assert "Pushed object clear to IDE websocket for: " + workbook in debug
    assert "Pushed object clear to IDE for: " + workbook in debug
    assert "Pushed modules state to IDE for: " + workbook in debug


@pytest.mark.parametrize(
    "table, stored, push",
    [
        ("workbook_modules", ["not", "a", "map"], lambda m, w: m._push_modules(w)),
        ("workbook_packages", {"not": "a list"}, lambda m, w: m._push_packages_and_python_paths(w)),
        ("workbook_python_paths", "/not/a/list", lambda m, w: m._push_packages_and_python_paths(w)),
        ("package_errors", [], lambda m, w: m._push_packages_and_python_paths(w)),
    ],
)
def test_a_stored_value_of_the_wrong_kind_raises_before_sending(broker, manager, workbook, table, stored, push):
    put(broker, table, workbook, stored)
    with pytest.raises(TypeError, match=table):
        broker.run(push(manager, workbook))


@pytest.mark.parametrize(
    "call",
    [
        lambda m: m._push_modules(5),
        lambda m: m._push_modules("wb", ["not a map"]),
        lambda m: m._push_packages_and_python_paths("wb", {"not": "a list"}),
        lambda m: m._push_packages_and_python_paths("wb", None, None, []),
        lambda m: m._push_object_clear(None),
        lambda m: m._push_message_to_ide_console(b"bytes"),
        lambda m: m._push_message_to_ide_console("line", 3),
    ],
)
def test_arguments_of_the_wrong_type_are_refused(broker, manager, call):
    with pytest.raises(TypeError, match="argument"):
        broker.run(call(manager))


def test_workbook_list_covers_the_connected_addins(broker, manager, quastor):
    named, unnamed, gone = new_id(), new_id(), new_id()
    put(broker, "workbook_modules", named, {"calc": "x = 1"})
    put(broker, "workbook_modules", gone, {"old": ""})
    socket = ScriptedSocket()

    async def scenario():
        async with addin(broker, named, name="Named.xlsx"), addin(broker, unnamed):
            await on_broker(broker, quastor.send_workbook_list_to_ide(socket))

    asyncio.run(scenario())
    (message,) = socket.sent
    entries = {entry["id"]: entry for entry in message["workbooks"]}
    assert entries[named] == {"id": named, "name": "Named.xlsx", "modules": {"calc": "x = 1"}}
    assert entries[unnamed] == {"id": unnamed, "name": "Untitled", "modules": {}}
    assert gone not in entries
    assert all(list(entry) == ["id", "name", "modules"] for entry in message["workbooks"])


def test_workbook_list_with_no_addin_is_empty(broker, quastor):
    socket = ScriptedSocket()

    async def scenario():
        await no_addin_connected(broker)
        await on_broker(broker, quastor.send_workbook_list_to_ide(socket))

    asyncio.run(scenario())
    assert socket.sent == [{"type": "workbook_list", "workbooks": []}]


def test_workbook_list_write_failure_reaches_the_caller(broker, quastor):
    with pytest.raises(RuntimeError, match="gone"):
        broker.run(quastor.send_workbook_list_to_ide(ScriptedSocket(fail=RuntimeError("gone"))))


def test_workbook_info_goes_to_the_given_socket_only_in_order(broker, manager, quastor, workbook):
    put(broker, "workbook_modules", workbook, {"calc": "def f(x):\n    return x\n"})
    put(broker, "published_functions", workbook,
        [{"module_name": "calc", "function_name": "f", "excel_name": "F", "dimension": "Scalar", "streaming": False}])
    socket = ScriptedSocket()

    async def scenario():
        async with ide(broker) as other:
            await on_broker(broker, quastor.send_workbook_info_to_ide(workbook, socket))
            await on_broker(broker, manager._push_message_to_ide_console("marker"))
            await other.wait_for("log_to_console")
            return other.messages_of(None, about(workbook))

    others = asyncio.run(scenario())
    assert types_of(socket.sent) == INFO_TYPES
    assert all(message["workbook_id"] == workbook for message in socket.sent)
    assert socket.sent[1]["functions"][0]["excel_name"] == "F"
    assert socket.sent[3]["modules"] == {"calc": "def f(x):\n    return x\n"}
    assert others == []


def test_workbook_info_to_every_ide(broker, quastor, workbook):
    async def scenario():
        async with ide(broker) as first, ide(broker, new_id("ide")) as second:
            await on_broker(broker, quastor.send_workbook_info_to_ide(workbook))
            return [await peer.wait_for_count(None, len(INFO_TYPES), about(workbook)) for peer in (first, second)]

    for received in asyncio.run(scenario()):
        assert types_of(received) == INFO_TYPES
