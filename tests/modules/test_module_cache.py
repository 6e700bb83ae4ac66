"""The module cache and the saving, loading and deleting of modules in the workbook through its add-in."""

from __future__ import annotations

import asyncio

import pytest

from support import peers

pytestmark = pytest.mark.usefixtures("quiet_connections")


def test_save_get_and_list(broker, manager, workbook):
    def scenario():
        before = manager.get_module(workbook, "a")
        created_by_get = workbook in manager.workbook_modules
        manager.save_module(workbook, "a", "x = 1")
        manager.save_module(workbook, "a", "x = 2")
        manager.save_module(workbook, "b", "")
        live = manager.list_modules(workbook)
        live["c"] = "added through the live map"
        return before, created_by_get, manager.get_module(workbook, "a"), live, manager.get_module(workbook, "c")

    before, created_by_get, code, live, added = broker.call(scenario)
    assert before is None and created_by_get is False
    assert code == "x = 2"
    assert list(live) == ["a", "b", "c"] and added == "added through the live map"


def test_list_modules_of_an_unknown_workbook_is_a_new_map_outside_the_cache(broker, manager, workbook):
    def scenario():
        first = manager.list_modules(workbook)
        first["a"] = "x = 1"
        return first is manager.list_modules(workbook), manager.get_module(workbook, "a"), workbook in manager.workbook_modules

    assert broker.call(scenario) == (False, None, False)


def test_delete_module(broker, manager, workbook, broker_log):
    def scenario():
        absent = manager.delete_module(workbook, "a")
        manager.save_module(workbook, "a", "x = 1")
        present = manager.delete_module(workbook, "a")
        return absent, present, manager.workbook_modules.get(workbook)

    absent, present, remaining = broker.call(scenario)
    assert (absent, present, remaining) == (False, True, {})
    deleted = [line for line in broker_log.lines() if workbook in line and line.startswith("Deleted module")]
    assert deleted == ["Deleted module 'a' from workbook '%s'" % workbook]


@pytest.mark.parametrize(
    "call, argument",
    [
        (lambda m, wb: m.save_module(wb, "a", None), "code"),
        (lambda m, wb: m.save_module(wb, "a", b"x"), "code"),
        (lambda m, wb: m.save_module(wb, 1, "x"), "module_name"),
        (lambda m, wb: m.get_module(None, "a"), "workbook_id"),
        (lambda m, wb: m.delete_module(wb, ["a"]), "module_name"),
        (lambda m, wb: m.list_modules(5), "workbook_id"),
    ],
)
def test_cache_operations_refuse_arguments_that_are_not_text(manager, workbook, call, argument):
    with pytest.raises(TypeError, match="argument '%s' must be str" % argument):
        call(manager, workbook)


# --- requests to the add-in -------------------------------------------------

REQUEST_KEYS = {
    "save_module_request": ["type", "module_name", "code", "request_id", "requestId"],
    "load_module_request": ["type", "module_name", "request_id", "requestId"],
    "delete_module_request": ["type", "module_name", "request_id", "requestId"],
}


def test_save_load_and_delete_through_the_addin(broker, manager, workbook, on_broker, broker_log):
    async def scenario():
        async with peers.addin(broker, workbook, modules={"stored": "y = 2"}) as addin:
            saved = await on_broker(manager.save_module_to_addin(workbook, "fresh", "x = 1"))
            after_save = dict(manager.workbook_modules[workbook])
            loaded = await on_broker(manager.load_module_from_addin(workbook, "stored"))
            after_load = dict(manager.workbook_modules[workbook])
            deleted = await on_broker(manager.delete_module_from_addin(workbook, "fresh"))
            after_delete = dict(manager.workbook_modules[workbook])
            return addin, saved, after_save, loaded, after_load, deleted, after_delete

    addin, saved, after_save, loaded, after_load, deleted, after_delete = asyncio.run(scenario())
    assert saved is True and after_save == {"fresh": "x = 1"}
    assert loaded == "y = 2" and after_load == {"fresh": "x = 1", "stored": "y = 2"}
    assert deleted is True and after_delete == {"stored": "y = 2"}
    assert addin.modules == {"stored": "y = 2"}
    for request_type, keys in REQUEST_KEYS.items():
        (request,) = addin.messages_of(request_type)
        assert list(request) == keys
        assert request["request_id"] == request["requestId"] and len(request["request_id"]) == 36
    assert "Saved module 'fresh' to workbook: " + workbook in broker_log.lines()
    assert "Loaded module 'stored' from workbook: " + workbook in broker_log.lines()
    assert "Deleted module 'fresh' from workbook: " + workbook in broker_log.lines()


@pytest.mark.parametrize(
    "request_type, reply, expected_result, expected_cache",
    [
        ("save_module_request", {"success": True, "code": "from the reply"}, True, {"old": "o", "m": "sent"}),
        ("save_module_request", {}, False, {"old": "o"}),
        ("save_module_request", {"success": 0}, 0, {"old": "o"}),
        ("load_module_request", {"code": ""}, "", {"old": "o", "m": ""}),
        ("load_module_request", {"code": None}, None, {"old": "o"}),
        ("load_module_request", {}, None, {"old": "o"}),
        ("delete_module_request", {"success": "yes"}, "yes", {"old": "o"}),
        ("delete_module_request", {"success": False}, False, {"old": "o", "m": "cached"}),
    ],
)
def test_replies_decide_what_is_cached(broker, manager, workbook, on_broker, request_type, reply, expected_result, expected_cache):
    operations = {
        "save_module_request": lambda: manager.save_module_to_addin(workbook, "m", "sent"),
        "load_module_request": lambda: manager.load_module_from_addin(workbook, "m"),
        "delete_module_request": lambda: manager.delete_module_from_addin(workbook, "m"),
    }

    async def scenario():
        broker.call(manager.save_module, workbook, "old", "o")
        if request_type == "delete_module_request":
            broker.call(manager.save_module, workbook, "m", "cached")
        async with peers.addin(broker, workbook) as addin:
            addin.script(request_type, reply=reply, id_key="requestId")
            return await on_broker(operations[request_type]())

    result = asyncio.run(scenario())
    assert result == expected_result and type(result) is type(expected_result)
    assert broker.call(lambda: dict(manager.workbook_modules[workbook])) == expected_cache


def test_successful_delete_for_a_workbook_without_modules_creates_no_map(broker, manager, workbook, on_broker, broker_log):
    async def scenario():
        async with peers.addin(broker, workbook):
            return await on_broker(manager.delete_module_from_addin(workbook, "m"))

    assert asyncio.run(scenario()) is True
    assert workbook not in manager.workbook_modules
    assert "Deleted module 'm' from workbook: " + workbook in broker_log.lines()


@pytest.mark.parametrize("code", [5, {"x": 1}, ["x = 1"], True])
def test_loaded_code_that_is_not_text_is_refused_and_stored_nowhere(broker, manager, workbook, on_broker, broker_log, code):
    async def scenario():
        broker.call(manager.save_module, workbook, "m", "cached = True")
        async with peers.addin(broker, workbook) as addin:
            addin.script("load_module_request", reply={"code": code})
            return await on_broker(manager.load_module_from_addin(workbook, "m"))

    assert asyncio.run(scenario()) is None
    assert manager.get_module(workbook, "m") == "cached = True"
    assert [w for w in broker_log.warnings() if workbook in w] == [
        "Ignored module 'm' loaded from workbook %s: its code is %s, not text" % (workbook, type(code).__name__)
    ]


OPERATIONS = [
    ("save", lambda m, wb: m.save_module_to_addin(wb, "m", "new"), False, "Error saving module to workbook "),
    ("load", lambda m, wb: m.load_module_from_addin(wb, "m"), None, "Error loading module from workbook "),
    ("delete", lambda m, wb: m.delete_module_from_addin(wb, "m"), False, "Error deleting module from workbook "),
]


@pytest.mark.parametrize("name, operation, fallback, warning", OPERATIONS, ids=[o[0] for o in OPERATIONS])
def test_absent_addin_gives_the_fallback_and_a_warning(broker, manager, workbook, on_broker, broker_log, name, operation, fallback, warning):
    broker.call(manager.save_module, workbook, "m", "cached")

    async def scenario():
        return await on_broker(operation(manager, workbook))

    assert asyncio.run(scenario()) is fallback
    assert manager.get_module(workbook, "m") == "cached"
    assert warning + workbook + ": addin " + workbook + " not connected" in broker_log.warnings()


@pytest.mark.parametrize("name, operation, fallback, warning", OPERATIONS, ids=[o[0] for o in OPERATIONS])
@pytest.mark.usefixtures("short_addin_timeout")
def test_silent_addin_times_out_with_the_fallback_and_a_warning(broker, manager, workbook, on_broker, broker_log, name, operation, fallback, warning):
    broker.call(manager.save_module, workbook, "m", "cached")

    async def scenario():
        async with peers.addin(broker, workbook) as addin:
            for request_type in REQUEST_KEYS:
                addin.script(request_type, silent=True)
            return await on_broker(operation(manager, workbook))

    assert asyncio.run(scenario()) is fallback
    assert manager.get_module(workbook, "m") == "cached"
    assert warning + workbook + ": Timeout waiting for response from addin " + workbook in broker_log.warnings()
