"""The IDE's settings requests, answered from the settings store to every connected IDE."""

from __future__ import annotations

import asyncio
import json

import pytest

from support import FakeIde
from support.ids import new_id
from support.peers import connected_in_order

# The connect-time work would send the peers requests of its own; the broker's settings store is
# rooted in the test's folder.
pytestmark = pytest.mark.usefixtures("quiet_connections", "settings_store")


class RecordingStore:
    """A settings store that records its calls and answers as scripted."""

    def __init__(self, set_result=None, first_error=None):
        self.calls = []
        self.set_result = set_result
        self.first_error = first_error  # raised by the first call only

    def _call(self, *call):
        self.calls.append(call)
        if self.first_error is not None and len(self.calls) == 1:
            raise self.first_error

    def get(self, path):
        self._call("get", path)
        return {"asked": path}

    def set(self, path, value):
        self._call("set", path, value)
        return self.set_result

    def get_all(self):
        self._call("get_all")
        return {"all": True}


def two_ides(broker):
    return FakeIde(broker.base_url, new_id("ide")), FakeIde(broker.base_url, new_id("ide"))


def ask(broker, request: dict, reply_type: str):
    """Sends the IDE request from one of two connected IDEs; returns the reply each IDE got."""

    async def scenario():
        async with connected_in_order(*two_ides(broker)) as (asking, other):
            await asking.send(request)
            return [await ide.wait_for(reply_type) for ide in (asking, other)]

    return asyncio.run(scenario())


@pytest.fixture
def saved_settings(settings_store):
    settings_store.set("editor.font_size", 14)
    settings_store.set("theme", "dark")
    return settings_store


@pytest.mark.parametrize(
    "fields, path, value",
    [
        ({"path": "editor.font_size"}, "editor.font_size", 14),
        ({"path": "theme"}, "theme", "dark"),
        ({"path": "editor.missing"}, "editor.missing", None),
        ({}, "", {"editor": {"font_size": 14}, "theme": "dark"}),  # no path: the whole settings
        ({"path": None}, None, None),  # the store refuses a path that is no text and gives no value
    ],
)
@pytest.mark.parametrize("request_id", ["req-1", None])
def test_get_settings_answers_every_ide_with_the_stored_value(broker, saved_settings, fields, path, value, request_id):
    request = {"type": "get_settings", **fields}
    if request_id is not None:
        request["request_id"] = request_id

    replies = ask(broker, request, "settings_response")

    expected = {"type": "settings_response", "request_id": request_id, "path": path, "value": value}
    for reply in replies:
        assert reply == expected
        assert list(reply) == list(expected)


@pytest.mark.parametrize("value", [16, "a text", None, {"nested": [1, 2.5, "é"]}, [True, False]])
def test_set_setting_stores_the_value_and_a_later_get_reads_it_back(broker, settings_store, value):
    async def scenario():
        async with connected_in_order(*two_ides(broker)) as (asking, other):
            await asking.send({"type": "set_setting", "path": "editor.option", "value": value, "request_id": "s1"})
            saved = [await ide.wait_for("setting_saved") for ide in (asking, other)]
            await asking.send({"type": "get_settings", "path": "editor.option", "request_id": "g1"})
            read_back = await asking.wait_for("settings_response")
            return saved, read_back

    saved, read_back = asyncio.run(scenario())

    expected = {"type": "setting_saved", "request_id": "s1", "path": "editor.option", "success": True}
    assert saved == [expected, expected] and list(saved[0]) == list(expected)
    assert read_back["value"] == value
    on_disk = json.loads(settings_store.settings_file.read_text(encoding="utf-8"))
    assert on_disk == {"editor": {"option": value}}


@pytest.mark.parametrize(
    "fields",
    [
        {"value": 1},  # no path: the store gets None and refuses it
        {"path": "editor..size", "value": 1},
        {"path": "", "value": 1},
    ],
    ids=["no-path", "empty-part", "empty-path"],
)
def test_a_write_the_store_refuses_is_answered_as_failed(broker, settings_store, fields):
    replies = ask(broker, {"type": "set_setting", "request_id": "s2", **fields}, "setting_saved")

    expected = {"type": "setting_saved", "request_id": "s2", "path": fields.get("path"), "success": False}
    assert replies == [expected, expected]
    assert not settings_store.settings_file.exists()


@pytest.mark.parametrize("set_result, success", [(None, True), (True, True), (False, False)])
def test_set_setting_hands_path_and_value_to_the_store_exactly_as_received(broker, monkeypatch, set_result, success):
    store = RecordingStore(set_result=set_result)
    monkeypatch.setattr(broker.quastor, "settings_manager", store)

    replies = ask(broker, {"type": "set_setting"}, "setting_saved")

    assert store.calls == [("set", None, None)]
    assert replies[0] == {"type": "setting_saved", "request_id": None, "path": None, "success": success}


@pytest.mark.parametrize(
    "fields, initial",
    [({}, False), ({"initial": True}, True), ({"initial": None}, None), ({"initial": "first"}, "first")],
)
def test_get_all_settings_answers_every_ide_with_all_settings(broker, saved_settings, fields, initial):
    replies = ask(broker, {"type": "get_all_settings", "request_id": "a1", **fields}, "all_settings_response")

    expected = {"type": "all_settings_response", "request_id": "a1", "initial": initial,
                "settings": {"editor": {"font_size": 14}, "theme": "dark"}}
    for reply in replies:
        assert reply == expected
        assert list(reply) == list(expected)


def test_the_store_is_looked_up_at_each_request(broker, monkeypatch):
    first, second = RecordingStore(), RecordingStore()

    async def scenario():
        async with connected_in_order(FakeIde(broker.base_url, new_id("ide"))) as ide:
            monkeypatch.setattr(broker.quastor, "settings_manager", first)
            await ide.send({"type": "get_settings", "path": "a", "request_id": "r1"})
            await ide.wait_for("settings_response", lambda m: m["request_id"] == "r1")
            monkeypatch.setattr(broker.quastor, "settings_manager", second)
            await ide.send({"type": "get_settings", "path": "b", "request_id": "r2"})
            return await ide.wait_for("settings_response", lambda m: m["request_id"] == "r2")

    reply = asyncio.run(scenario())
    assert first.calls == [("get", "a")] and second.calls == [("get", "b")]
    assert reply["value"] == {"asked": "b"}


@pytest.mark.parametrize(
    "request_type, reply_type",
    [("get_settings", "settings_response"), ("set_setting", "setting_saved"),
     ("get_all_settings", "all_settings_response")],
)
def test_a_failing_store_leaves_that_request_unanswered_and_the_connection_working(
        broker, monkeypatch, request_type, reply_type):
    store = RecordingStore(first_error=OSError("disk gone"))
    monkeypatch.setattr(broker.quastor, "settings_manager", store)

    async def scenario():
        async with connected_in_order(FakeIde(broker.base_url, new_id("ide"))) as ide:
            # Messages of one connection reach the store in the order sent: the first call fails.
            await ide.send({"type": request_type, "path": "x", "value": 1, "request_id": "fails"})
            await ide.send({"type": request_type, "path": "x", "value": 1, "request_id": "works"})
            await ide.wait_for(reply_type, lambda m: m["request_id"] == "works")
            return [m for m in ide.received if m.get("request_id") == "fails"]

    assert asyncio.run(scenario()) == []
    assert len(store.calls) == 2
