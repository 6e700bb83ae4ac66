"""Registering and unregistering event handlers through the add-in, and the configuration pushes
to the add-in and the kernel."""

from __future__ import annotations

import asyncio
import logging
import uuid

import pytest

from support import FakeAddin, FakeKernel
from support.messages import for_workbook
from support.waiting import call_on_broker, on_broker

from .events_support import (
    ADDIN_EVENTS,
    RecordingSocket,
    addin_root,
    com_root,
    connected_workbook,
    store_workbook,
    wait_for_after,
)

HANDLER = {"module_name": "handlers", "function_name": "on_event"}
# (object type, object id, event name) of an add-in event and of a COM event of the small workbook.
TARGETS = {False: ("Worksheet", "Sheet1", "onChanged"), True: ("ComWorkbook", "ComBook", "BeforeSave")}


def registries_of(manager, workbook_id):
    return (
        dict(manager.registered_handlers.get(workbook_id, {})),
        dict(manager.win32_registered_handlers.get(workbook_id, {})),
    )


def expected_state(workbook_id, addin_function="", com_function=""):
    return {"type": "event_manager_state", "workbook_id": workbook_id,
            "view_model": [addin_root(addin_function), com_root(com_function)]}


def com_key_text(object_id, event_name):
    return "('%s', '%s')" % (object_id, event_name)


async def register(broker, workbook_id, is_com):
    object_type, object_id, event_name = TARGETS[is_com]
    return await on_broker(broker, broker.manager.handle_register_handler(
        workbook_id, object_type, object_id, event_name, HANDLER["module_name"], HANDLER["function_name"], is_com))


async def unregister(broker, workbook_id, is_com):
    _, object_id, event_name = TARGETS[is_com]
    return await on_broker(broker, broker.manager.handle_unregister_handler(workbook_id, object_id, event_name, is_com))


@pytest.mark.parametrize("is_com", [False, True])
def test_register_through_the_addin_fills_one_registry_and_pushes(broker, workbook, is_com):
    object_type, object_id, event_name = TARGETS[is_com]
    key_text = com_key_text(object_id, event_name)
    manager = broker.manager

    async def scenario():
        async with connected_workbook(broker, workbook, platform="win32", events=ADDIN_EVENTS) as (addin, kernel, ide):
            await call_on_broker(broker, store_workbook, manager, workbook)
            result = await register(broker, workbook, is_com)

            request = await addin.wait_for("register_handler_request")
            request_id = request["request_id"]
            assert list(request.items()) == [
                ("type", "register_handler_request"), ("object_type", object_type), ("object_id", object_id),
                ("event_name", event_name), ("module_name", "handlers"), ("function_name", "on_event"),
                ("is_com", is_com), ("request_id", request_id), ("requestId", request_id),
            ]
            function = "handlers.on_event"
            wanted = expected_state(workbook, *((("", function) if is_com else (function, ""))))
            await ide.wait_for("event_manager_state", lambda m: m == wanted)

            if is_com:
                update = await kernel.wait_for("com_event_config_update", lambda m: key_text in m.get("com_config", {}))
                assert list(update.items()) == [
                    ("type", "com_event_config_update"), ("workbook_id", workbook),
                    ("com_config", {key_text: dict(HANDLER, object_type=object_type)}),
                    ("request_id", update["request_id"]), ("requestId", update["request_id"]),
                ]
            else:
                # Everything the broker sent the kernel before this fence has arrived.
                await on_broker(broker, manager.send_to_kernel(workbook, {"type": "test_fence"}))
                await kernel.wait_for("test_fence")
                assert not [m for m in kernel.messages_of("com_event_config_update") if key_text in m["com_config"]]
            return result, await call_on_broker(broker, registries_of, manager, workbook)

    result, (addin_registry, com_registry) = asyncio.run(scenario())
    assert result is True
    registered = {(object_id, event_name): {"module_name": "handlers", "function_name": "on_event",
                                            "object_type": object_type}}
    assert (com_registry, addin_registry) == ((registered, {}) if is_com else ({}, registered))
    stored = (com_registry if is_com else addin_registry)[(object_id, event_name)]
    assert list(stored) == ["module_name", "function_name", "object_type"]


@pytest.mark.parametrize("is_com", [False, True])
def test_unregister_through_the_addin_empties_the_registry_and_pushes(broker, workbook, is_com):
    _, object_id, event_name = TARGETS[is_com]
    manager = broker.manager

    async def scenario():
        async with connected_workbook(broker, workbook, platform="win32", events=ADDIN_EVENTS) as (addin, kernel, ide):
            await call_on_broker(broker, store_workbook, manager, workbook)
            assert await register(broker, workbook, is_com) is True
            function = "handlers.on_event"
            await ide.wait_for("event_manager_state", lambda m: m == expected_state(
                workbook, *((("", function) if is_com else (function, "")))))
            ide_start, kernel_start = len(ide.received), len(kernel.received)

            result = await unregister(broker, workbook, is_com)

            request = await addin.wait_for("unregister_handler_request")
            request_id = request["request_id"]
            assert list(request.items()) == [
                ("type", "unregister_handler_request"), ("object_id", object_id), ("event_name", event_name),
                ("is_com", is_com), ("request_id", request_id), ("requestId", request_id),
            ]
            await wait_for_after(ide, ide_start, "event_manager_state", lambda m: m == expected_state(workbook))
            if is_com:
                update = await wait_for_after(kernel, kernel_start, "com_event_config_update", for_workbook(workbook))
                assert update["com_config"] == {}
            return result, await call_on_broker(broker, registries_of, manager, workbook)

    result, registries = asyncio.run(scenario())
    assert result is True
    assert registries == ({}, {})
    # The workbook's map stays, empty, in the registry that held the handler.
    table = broker.manager.win32_registered_handlers if is_com else broker.manager.registered_handlers
    assert broker.call(lambda: table[workbook]) == {}


def test_unregistering_what_is_not_registered_still_succeeds_and_pushes(broker, workbook, broker_log):
    async def scenario():
        async with connected_workbook(broker, workbook, events=ADDIN_EVENTS) as (addin, kernel, ide):
            result = await on_broker(broker, broker.manager.handle_unregister_handler(workbook, "Nowhere", "onNothing"))
            await ide.wait_for("event_manager_state", for_workbook(workbook))
            return result

    assert asyncio.run(scenario()) is True
    assert "Unregistered handler from local registry" in broker_log.lines(logging.DEBUG)


FAILURES = {
    # failure: (how the add-in answers, expected result, warning or None)
    "not connected": (None, False, "addin %s not connected"),
    "no reply in time": ({"silent": True}, False, "Timeout waiting for response from addin %s"),
    "success false": ({"reply": {"success": False}}, False, None),
    "no success key": ({"reply": {}}, False, None),
    "success zero": ({"reply": {"success": 0}}, 0, None),
}


@pytest.mark.parametrize("operation", ["register", "unregister"])
@pytest.mark.parametrize("failure", list(FAILURES))
def test_a_refused_or_failed_request_changes_nothing(broker, workbook, broker_log, module_values, operation, failure):
    answer, expected, warning = FAILURES[failure]
    module_values(ADDIN_REQUEST_TIMEOUT=0.3)
    request_type = operation + "_handler_request"

    async def scenario():
        if answer is None:
            return await (register if operation == "register" else unregister)(broker, workbook, False)
        async with FakeAddin(broker.base_url, workbook) as addin:
            await addin.wait_for("ping")
            addin.script(request_type, **answer)
            result = await (register if operation == "register" else unregister)(broker, workbook, False)
            await addin.wait_for(request_type)
            return result

    result = asyncio.run(scenario())
    assert result == expected and type(result) is type(expected)
    assert broker.call(registries_of, broker.manager, workbook) == ({}, {})
    assert not [line for line in broker_log.lines(logging.DEBUG) if "handler in local registry" in line or
                "handler from local registry" in line]
    prefix = "Error registering handler: " if operation == "register" else "Error unregistering handler: "
    if warning is None:
        assert not [line for line in broker_log.lines(logging.WARNING) if line.startswith(prefix)]
    else:
        assert prefix + warning % workbook in broker_log.lines(logging.WARNING)


def test_registering_the_same_event_again_replaces_the_handler(broker, workbook):
    async def scenario():
        async with connected_workbook(broker, workbook, events=ADDIN_EVENTS):
            for function in ("first", "second"):
                assert await on_broker(broker, broker.manager.handle_register_handler(
                    workbook, "Chart", "Sheet1", "onChanged", "mod", function, False)) is True
            return await call_on_broker(broker, registries_of, broker.manager, workbook)

    addin_registry, _ = asyncio.run(scenario())
    assert addin_registry == {("Sheet1", "onChanged"): {"module_name": "mod", "function_name": "second",
                                                        "object_type": "Chart"}}


STORED = {
    ("Sheet1", "onChanged"): {"module_name": "m", "function_name": "changed", "object_type": "Worksheet"},
    ("Book1", "onSaved"): {"module_name": "m", "function_name": "saved", "object_type": "Workbook"},
}
STORED_COM = {("ComBook", "BeforeSave"): {"module_name": "m", "function_name": "before_save", "object_type": "ComWorkbook"}}
GIVEN = {("Chart1", "onClick"): {"module_name": "g", "function_name": "clicked", "object_type": "Chart"}}


def addin_form(registrations):
    config = {}
    for (object_id, event_name), registration in registrations.items():
        entry = config.setdefault(object_id, {"ObjectType": registration["object_type"], "events": {}})
        entry["events"][event_name] = dict(registration)
    return config


@pytest.mark.parametrize(
    "events_config, expected_config",
    [(None, addin_form(STORED)), ({}, addin_form(STORED)), (GIVEN, addin_form(GIVEN))],
    ids=["none", "empty", "given"],
)
def test_events_configuration_push_to_the_addin(broker, workbook, events_config, expected_config):
    manager = broker.manager
    # The fake add-in holds the same registrations, in its own form.
    events = {"events_registered": addin_form(STORED), "com_events_registered": addin_form(STORED_COM)}

    def store():
        manager.registered_handlers[workbook] = dict(STORED)
        manager.win32_registered_handlers[workbook] = dict(STORED_COM)

    async def scenario():
        async with FakeKernel(broker.base_url, workbook) as kernel, \
                FakeAddin(broker.base_url, workbook, events=events) as addin:
            await kernel.wait_for("ping")
            await addin.wait_for("ping")
            await call_on_broker(broker, store)
            await on_broker(broker, manager._push_events_config_to_addin(workbook, events_config, False))
            return await addin.wait_for("save_event_config_request", lambda m: m["config"] == expected_config)

    message = asyncio.run(scenario())
    request_id = message["request_id"]
    assert uuid.UUID(request_id).version == 4 and len(request_id) == 36
    assert list(message.items()) == [
        ("type", "save_event_config_request"), ("workbook_id", workbook), ("config", expected_config),
        ("com_config", addin_form(STORED_COM)), ("request_id", request_id), ("requestId", request_id),
        ("save", False),
    ]


def test_a_malformed_stored_registration_is_left_out_of_the_push(broker, workbook, broker_log):
    manager = broker.manager
    socket = RecordingSocket()
    stored = {("Sheet1", "onChanged"): {"module_name": "m"}, ("Book1", "onSaved"): STORED[("Book1", "onSaved")],
              "not a pair": {"object_type": "X"}}

    def store():
        manager.registered_handlers[workbook] = stored

    broker.call(store)
    broker.run(manager._push_events_config_to_addin(workbook, websocket=socket))
    (message,) = socket.sent
    assert message["config"] == addin_form({("Book1", "onSaved"): STORED[("Book1", "onSaved")]})
    assert message["save"] is True
    warning = broker_log.records_with("handler registrations of workbook " + workbook)
    assert [r.levelno for r in warning] == [logging.WARNING]
    assert "Skipped 2 malformed entries" in warning[0].getMessage()
    assert "Pushed events configuration to IDE websocket for: " + workbook in broker_log.lines(logging.DEBUG)


QUOTED_KEYS = {
    ("Sheet1", "Change"): "('Sheet1', 'Change')",
    ("O'Brien", "Calculate"): "(\"O'Brien\", 'Calculate')",
    ('Say "hi"', "Click"): "('Say \"hi\"', 'Click')",
    ("Both'\"", "Tab\t"): "('Both\\'\"', 'Tab\\t')",
}


@pytest.mark.parametrize("com_events_config", [None, {}, "given"])
def test_com_configuration_push_to_the_kernel_keys_by_text(broker, workbook, com_events_config):
    manager = broker.manager
    stored = {key: {"module_name": "m", "function_name": "f%d" % n, "object_type": "T"}
              for n, key in enumerate(QUOTED_KEYS)}
    given = {("Chart1", "Click"): {"function_name": "given"}}
    argument = given if com_events_config == "given" else com_events_config
    source = given if com_events_config == "given" else stored
    expected = {("('Chart1', 'Click')" if key == ("Chart1", "Click") else QUOTED_KEYS[key]): registration
                for key, registration in source.items()}

    def store():
        manager.win32_registered_handlers[workbook] = stored

    async def scenario():
        async with FakeKernel(broker.base_url, workbook) as kernel:
            await kernel.wait_for("ping")
            await call_on_broker(broker, store)
            await on_broker(broker, manager._push_com_events_config_to_kernel(workbook, argument))
            return await kernel.wait_for("com_event_config_update", lambda m: m["com_config"] == expected)

    message = asyncio.run(scenario())
    assert list(message) == ["type", "workbook_id", "com_config", "request_id", "requestId"]
    assert list(message["com_config"]) == list(expected)
    assert message["request_id"] == message["requestId"]


@pytest.mark.parametrize(
    "push, debug_line",
    [
        ("_push_com_events_config_to_kernel", "Pushed COM events configuration to Kernel for: "),
        ("_push_events_config_to_addin", "Pushed events configuration to IDE for: "),
    ],
)
def test_a_push_to_an_absent_peer_sends_nothing_and_still_logs(broker, workbook, broker_log, push, debug_line):
    broker.run(getattr(broker.manager, push)(workbook))
    assert debug_line + workbook in broker_log.lines(logging.DEBUG)


@pytest.mark.parametrize(
    "push, error_line",
    [
        ("_push_events_config_to_addin", "Error pushing events configuration: socket gone"),
        ("_push_com_events_config_to_kernel", "Error pushing events configuration: socket gone"),
        ("_push_event_manager_state", "Error pushing event manager state: socket gone"),
    ],
)
def test_a_failed_send_is_logged_and_never_raised(broker, workbook, broker_log, push, error_line):
    socket = RecordingSocket(failure=RuntimeError("socket gone"))
    assert broker.run(getattr(broker.manager, push)(workbook, websocket=socket)) is None
    assert error_line in broker_log.lines(logging.ERROR)
