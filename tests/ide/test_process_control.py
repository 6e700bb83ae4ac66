"""The add-in's requests to show, restart and message the IDE, and the IDE's request to restart an add-in."""

from __future__ import annotations

import asyncio
import logging

import pytest

from support import FakeAddin, FakeIde
from support.ids import new_id
from support.peers import connected_in_order

# The connect-time work would send the peers requests of its own; the broker's settings store is
# rooted in the test's folder.
pytestmark = pytest.mark.usefixtures("quiet_connections", "settings_store")


class FakeIdeManager:
    """Stands in for the IDE process manager: records its calls, answers as scripted."""

    def __init__(self, running=True, restarted=True, error=None):
        self.calls = []
        self.running = running
        self.restarted = restarted
        self.error = error

    def _call(self, name, result):
        self.calls.append(name)
        if self.error is not None:
            raise self.error
        return result

    def ensure_running(self):
        return self._call("ensure_running", self.running)

    def kill_and_restart(self):
        return self._call("kill_and_restart", self.restarted)


@pytest.fixture
def use_ide_manager(broker, monkeypatch):
    """Installs an IDE process manager for the test: a FakeIdeManager made with the given
    keywords, or none at all (not initialised) when given None."""

    def install(scripted):
        ide_manager = None if scripted is None else FakeIdeManager(**scripted)
        monkeypatch.setattr(broker.quastor, "ide_manager", ide_manager)
        return ide_manager

    return install


async def addin_request_then_marker(addin, ide, request):
    """Sends the add-in's request, then a "message_ide" marker; returns what the IDE got up to the marker.

    The marker is handled after the request on the same connection, so whatever the request
    sent to the IDE arrives first.
    """
    marker = new_id("marker")
    await addin.send(request)
    await addin.send({"type": "message_ide", "message": marker})
    await ide.wait_for("message_ide", lambda m: m["message"] == marker)
    return [m for m in ide.received if m["type"] != "ping" and m.get("message") != marker]


def test_show_ide_starts_the_ide_and_tells_every_ide(broker, workbook, use_ide_manager, broker_log):
    ide_manager = use_ide_manager({"running": True})

    async def scenario():
        async with connected_in_order(FakeAddin(broker.base_url, workbook), FakeIde(broker.base_url, new_id("ide")),
                             FakeIde(broker.base_url, new_id("ide"))) as (addin, first, second):
            await addin.send({"type": "show_ide"})
            return [await ide.wait_for("show_ide") for ide in (first, second)]

    assert asyncio.run(scenario()) == [{"type": "show_ide"}, {"type": "show_ide"}]
    assert ide_manager.calls == ["ensure_running"]
    info = broker_log.lines(logging.INFO)
    assert "Received show_ide request from addin: " + workbook in info
    assert "Sent show_ide message to IDE" in info


@pytest.mark.parametrize(
    "scripted, error_line",
    [(None, "IDE manager not initialized"), ({"running": False}, "Failed to start IDE"),
     ({"running": 0}, "Failed to start IDE")],
    ids=["not-initialized", "start-failed", "falsy-result"],
)
def test_show_ide_that_cannot_run_the_ide_sends_nothing(broker, workbook, use_ide_manager, broker_log,
                                                        scripted, error_line):
    ide_manager = use_ide_manager(scripted)

    async def scenario():
        async with connected_in_order(FakeAddin(broker.base_url, workbook), FakeIde(broker.base_url)) as (addin, ide):
            return await addin_request_then_marker(addin, ide, {"type": "show_ide"}), addin.received

    at_ide, at_addin = asyncio.run(scenario())
    assert at_ide == []
    assert [m["type"] for m in at_addin] == ["ping"]
    assert error_line in broker_log.lines(logging.ERROR)
    received = "Received show_ide request from addin: " + workbook
    if ide_manager is None:
        assert received not in broker_log.lines()
    else:
        assert received in broker_log.lines(logging.INFO) and ide_manager.calls == ["ensure_running"]


@pytest.mark.parametrize(
    "scripted, level, line",
    [
        (None, logging.WARNING, "[BusinessLayer] IDE manager not initialized"),
        ({"restarted": True}, logging.INFO, "[BusinessLayer] IDE killed and restarted successfully"),
        ({"restarted": False}, logging.ERROR, "[BusinessLayer] Failed to restart IDE"),
    ],
    ids=["not-initialized", "restarted", "restart-failed"],
)
def test_kill_ide_restarts_the_ide_and_only_logs_the_outcome(broker, workbook, use_ide_manager, broker_log,
                                                             scripted, level, line):
    ide_manager = use_ide_manager(scripted)

    async def scenario():
        async with connected_in_order(FakeAddin(broker.base_url, workbook), FakeIde(broker.base_url)) as (addin, ide):
            return await addin_request_then_marker(addin, ide, {"type": "kill_ide"}), addin.received

    at_ide, at_addin = asyncio.run(scenario())
    assert at_ide == [] and [m["type"] for m in at_addin] == ["ping"]
    lines = broker_log.lines()
    received = "[BusinessLayer] Received kill_ide from " + workbook
    assert received in broker_log.lines(logging.INFO) and line in broker_log.lines(level)
    assert lines.index(received) < lines.index(line)
    if ide_manager is not None:
        assert ide_manager.calls == ["kill_and_restart"]


@pytest.mark.parametrize("request_type", ["show_ide", "kill_ide"])
def test_a_failing_ide_manager_ends_only_that_request(broker, workbook, use_ide_manager, broker_log, request_type):
    ide_manager = use_ide_manager({"error": RuntimeError("cannot reach the IDE")})

    async def scenario():
        async with connected_in_order(FakeAddin(broker.base_url, workbook), FakeIde(broker.base_url)) as (addin, ide):
            return await addin_request_then_marker(addin, ide, {"type": request_type})

    assert asyncio.run(scenario()) == []
    assert len(ide_manager.calls) == 1
    assert not [line for line in broker_log.lines() if "successfully" in line or "Sent show_ide" in line]


@pytest.mark.parametrize(
    "fields, text, preview",
    [
        ({"message": "x" * 120}, "x" * 120, "x" * 50),
        ({"message": "short"}, "short", "short"),
        ({}, "", ""),
        ({"message": "one\ntwo\r\nINFO forged"}, "one\ntwo\r\nINFO forged", "one\\ntwo\\r\\nINFO forged"),
        ({"message": 12345}, 12345, "12345"),
    ],
    ids=["long", "short", "absent", "line-breaks", "not-text"],
)
def test_message_ide_reaches_every_ide_with_the_sending_workbook(broker, workbook, broker_log, fields, text, preview):
    async def scenario():
        async with connected_in_order(FakeAddin(broker.base_url, workbook), FakeIde(broker.base_url, new_id("ide")),
                             FakeIde(broker.base_url, new_id("ide"))) as (addin, first, second):
            await addin.send({"type": "message_ide", **fields})
            return [await ide.wait_for("message_ide") for ide in (first, second)]

    replies = asyncio.run(scenario())

    expected = {"type": "message_ide", "message": text, "from_client": workbook}
    assert replies == [expected, expected] and list(replies[0]) == list(expected)
    assert "[BusinessLayer] Received message_ide from " + workbook in broker_log.lines(logging.INFO)
    assert "[BusinessLayer] Forwarded message_ide to IDE: " + preview + "..." in broker_log.lines(logging.DEBUG)


@pytest.mark.parametrize("named", ["OTHER", None, ""], ids=["named", "absent", "empty"])
def test_restart_addin_goes_to_the_named_workbook_else_the_senders_own(broker, broker_log, named):
    ide_id, other = new_id("ide"), new_id()
    target = other if named == "OTHER" else ide_id
    request = {"type": "restart_addin"}
    if named is not None:
        request["workbook_id"] = other if named == "OTHER" else named

    async def scenario():
        # An add-in under the IDE's own client id shows where a request naming no workbook goes.
        async with connected_in_order(FakeIde(broker.base_url, ide_id), FakeAddin(broker.base_url, other),
                             FakeAddin(broker.base_url, ide_id)) as (ide, named_addin, own_addin):
            await ide.send(request)
            addin = named_addin if target == other else own_addin
            bystander = own_addin if target == other else named_addin
            got = await addin.wait_for("restart_addin")
            return got, [m for m in bystander.received if m["type"] == "restart_addin"]

    got, at_bystander = asyncio.run(scenario())
    assert got == {"type": "restart_addin"} and at_bystander == []
    info = broker_log.lines(logging.INFO)
    assert "[BusinessLayer] Received restart_addin request for workbook: " + target in info
    assert "[BusinessLayer] Sent restart_addin to add-in: " + target in info


def test_restart_addin_for_a_workbook_without_addin_sends_nothing_and_logs_both_lines(broker, broker_log):
    absent = new_id()

    async def scenario():
        async with connected_in_order(FakeIde(broker.base_url, new_id("ide"))) as ide:
            await ide.send({"type": "restart_addin", "workbook_id": absent})
            await broker_log.wait_for_line("[BusinessLayer] Sent restart_addin to add-in: " + absent)
            return ide.received

    assert [m["type"] for m in asyncio.run(scenario())] == ["ping"]
    assert "[BusinessLayer] Received restart_addin request for workbook: " + absent in broker_log.lines(logging.INFO)


def test_restart_addin_escapes_a_workbook_id_with_line_breaks_in_its_log_lines(broker, broker_log):
    forged = "wb\nERROR vexolt: forged line"

    async def scenario():
        async with connected_in_order(FakeIde(broker.base_url, new_id("ide"))) as ide:
            await ide.send({"type": "restart_addin", "workbook_id": forged})
            await broker_log.wait_for_line("[BusinessLayer] Sent restart_addin to add-in: wb\\nERROR vexolt: forged line")

    asyncio.run(scenario())
    assert not [line for line in broker_log.lines() if "\n" in line and "forged" in line]


def test_restart_addin_with_a_workbook_id_that_is_no_text_is_refused_and_the_ide_stays_served(broker, broker_log):
    async def scenario():
        async with connected_in_order(FakeIde(broker.base_url, new_id("ide"))) as ide:
            await ide.send({"type": "restart_addin", "workbook_id": 42})
            await ide.send({"type": "get_all_settings", "request_id": "after"})
            await ide.wait_for("all_settings_response", lambda m: m["request_id"] == "after")

    asyncio.run(scenario())
    assert "[BusinessLayer] Received restart_addin request for workbook: 42" in broker_log.lines(logging.INFO)
    assert not [line for line in broker_log.lines() if line.startswith("[BusinessLayer] Sent restart_addin")]
