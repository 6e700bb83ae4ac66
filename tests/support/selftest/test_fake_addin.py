"""The fake add-in answers the broker's requests as scripted."""

from __future__ import annotations

import asyncio

import pytest

from support import FakeAddin, ScriptServer


def run(scenario):
    return asyncio.run(scenario())


async def _addin_session(addin_kwargs, body):
    """Start a server, connect a FakeAddin to it, and run body(addin, server side)."""
    async with ScriptServer() as server:
        addin = FakeAddin(server.base_url, "wb1", **addin_kwargs)
        await addin.connect()
        try:
            broker = await server.accept()
            return await body(addin, broker)
        finally:
            await addin.close()
            assert addin.answer_errors == []


@pytest.mark.parametrize(
    "query, expected_path",
    [
        ({"name": "Book 1.xlsx", "platform": "win32"}, "/ws/addin/wb1?name=Book+1.xlsx&platform=win32"),
        ({}, "/ws/addin/wb1"),
    ],
)
def test_addin_connects_with_its_display_name_and_platform(query, expected_path):
    async def body(addin, broker):
        assert broker.path == expected_path

    run(lambda: _addin_session(query, body))


STATE = {
    "modules": {"calc": "def f(): return 1\n"},
    "functions": [{"module_name": "calc", "function_name": "f", "excel_name": "F"}],
    "packages": [{"name": "six", "version": "1.16.0", "status": "installed"}],
    "python_paths": ["C:/lib"],
    "events": {"events_tree": {"id": "wb"}},
}


@pytest.mark.parametrize(
    "request_message, reply_type, expected",
    [
        ({"type": "get_modules_request"}, "get_modules_response", {"modules": STATE["modules"]}),
        ({"type": "get_functions_request"}, "get_functions_response", {"functions": STATE["functions"]}),
        (
            {"type": "get_packages_request"},
            "get_packages_response",
            {"packages": STATE["packages"], "python_paths": ["C:/lib"]},
        ),
        (
            {"type": "get_events_request"},
            "get_event_config_response",
            {"events_registered": {}, "com_events_registered": {}, "events_definition": {}, "events_tree": {"id": "wb"}},
        ),
        ({"type": "load_module_request", "module_name": "calc"}, "load_module_response", {"code": STATE["modules"]["calc"]}),
        ({"type": "load_module_request", "module_name": "absent"}, "load_module_response", {"code": None}),
        ({"type": "save_module_request", "module_name": "m", "code": "x = 1\n"}, "save_module_response", {"success": True}),
        ({"type": "delete_module_request", "module_name": "calc"}, "delete_module_response", {"success": True}),
        (
            {"type": "register_handler_request", "object_type": "Worksheet", "object_id": "Sheet1", "event_name": "onChanged",
             "module_name": "calc", "function_name": "f", "is_com": False},
            "register_handler_response",
            {"success": True},
        ),
        (
            {"type": "unregister_handler_request", "object_id": "Sheet1", "event_name": "onChanged", "is_com": False},
            "unregister_handler_response",
            {"success": True},
        ),
    ],
)
def test_each_request_gets_its_reply_type_with_the_request_id(request_message, reply_type, expected):
    async def body(addin, broker):
        await broker.send({**request_message, "request_id": "r-1", "requestId": "r-1"})
        reply = await broker.wait_for(reply_type)
        assert reply["request_id"] == "r-1"
        assert "requestId" not in reply
        assert {key: reply.get(key) for key in expected} == expected

    run(lambda: _addin_session(STATE, body))


@pytest.mark.parametrize(
    "id_key, present, absent",
    [("requestId", ["requestId"], ["request_id"]), ("both", ["request_id", "requestId"], []), (None, [], ["request_id", "requestId"])],
)
def test_reply_carries_the_id_under_the_scripted_key(id_key, present, absent):
    async def body(addin, broker):
        addin.script("get_modules_request", id_key=id_key)
        await broker.send({"type": "get_modules_request", "request_id": "r-2", "requestId": "r-2"})
        reply = await broker.wait_for("get_modules_response")
        assert all(reply[key] == "r-2" for key in present)
        assert not any(key in reply for key in absent)

    run(lambda: _addin_session({}, body))


def test_silent_request_gets_no_reply_while_later_requests_are_answered():
    async def body(addin, broker):
        addin.script("get_modules_request", silent=True)
        await broker.send({"type": "get_modules_request", "request_id": "quiet"})
        await broker.send({"type": "get_functions_request", "request_id": "loud"})
        await broker.wait_for("get_functions_response")
        # Replies go out in request order, so a reply to the first would be here by now.
        assert [m.get("request_id") for m in broker.received] == ["loud"]

    run(lambda: _addin_session({}, body))


def test_delayed_reply_arrives_after_the_reply_to_a_later_request():
    async def body(addin, broker):
        addin.script("get_modules_request", delay=2.0)
        await broker.send({"type": "get_modules_request", "request_id": "slow"})
        # The delay runs from here; the next request is answered well within it.
        await addin.wait_for("get_modules_request")
        await broker.send({"type": "get_functions_request", "request_id": "fast"})
        await broker.wait_for("get_modules_response")
        assert [m.get("request_id") for m in broker.received] == ["fast", "slow"]

    run(lambda: _addin_session({}, body))


def test_custom_reply_replaces_the_answer_from_the_state():
    async def body(addin, broker):
        addin.script("save_module_request", reply={"success": False, "note": "read-only"})
        addin.script("load_module_request", reply=lambda request: {"code": request["module_name"].upper()})
        await broker.send({"type": "save_module_request", "module_name": "m", "code": "x", "request_id": "s"})
        await broker.send({"type": "load_module_request", "module_name": "abc", "request_id": "l"})
        saved = await broker.wait_for("save_module_response")
        loaded = await broker.wait_for("load_module_response")
        assert (saved["success"], saved["note"], saved["request_id"]) == (False, "read-only", "s")
        assert (loaded["code"], loaded["request_id"]) == ("ABC", "l")
        assert "m" not in addin.modules

    run(lambda: _addin_session({}, body))


def test_writes_change_the_state_that_later_reads_report():
    async def body(addin, broker):
        for message in [
            {"type": "save_module_request", "module_name": "new", "code": "y = 2\n"},
            {"type": "delete_module_request", "module_name": "old"},
            {"type": "register_handler_request", "object_type": "Worksheet", "object_id": "Sheet1",
             "event_name": "onChanged", "module_name": "new", "function_name": "g", "is_com": True},
        ]:
            await broker.send({**message, "request_id": message["type"]})
            await broker.wait_for(None, lambda m, rid=message["type"]: m.get("request_id") == rid)
        await broker.send({"type": "get_modules_request", "request_id": "mods"})
        await broker.send({"type": "get_events_request", "request_id": "events"})
        modules = await broker.wait_for("get_modules_response")
        events = await broker.wait_for("get_event_config_response")
        assert modules["modules"] == {"new": "y = 2\n"}
        assert events["com_events_registered"] == {
            "Sheet1": {"ObjectType": "Worksheet", "events": {"onChanged": {"module_name": "new", "function_name": "g"}}}
        }
        assert events["events_registered"] == {}

    run(lambda: _addin_session({"modules": {"old": "x = 1\n"}}, body))


def test_unknown_request_type_cannot_be_scripted():
    with pytest.raises(ValueError):
        FakeAddin("ws://127.0.0.1:1", "wb1").script("get_everything_request", delay=1)
