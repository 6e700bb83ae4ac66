"""Connections through the real host: greeting, refusals, registry, departures and bad frames."""

from __future__ import annotations

import asyncio
import logging

import pytest
import websockets

from support import FakeAddin, FakeIde, FakeKernel, PeerClient
from support.ids import new_id
from support.log_watch import QUASTOR_LOGGER, LogWatch
from support.waiting import call_on_broker, on_broker

class RawPeer(PeerClient):
    def __init__(self, base_url: str, client_type: str, client_id: str, query=None):
        super().__init__(base_url, client_id, query)
        self.client_type = client_type


@pytest.mark.parametrize("client_type", ["addin", "ide", "kernel", "inspector"])
def test_every_client_type_is_registered_and_greeted_with_ping(broker, client_type):
    client_id = "main_ide" if client_type == "ide" else new_id()

    async def scenario():
        peer = await RawPeer(broker.base_url, client_type, client_id).connect()
        first = await peer.next_message()
        registered = await asyncio.wrap_future(
            asyncio.run_coroutine_threadsafe(broker.quastor.get_connections(), broker.loop))
        await peer.close()
        return first, registered

    first, registered = asyncio.run(scenario())
    assert first == {"type": "ping"}
    assert client_id in registered[client_type]


@pytest.mark.parametrize(
    "path",
    ["/ws/Addin/wb1", "/ws/robot/wb1", "/ws/addin/bad.id", "/ws/addin/" + "x" * 257],
)
def test_invalid_type_or_id_is_refused_before_accept(broker, path):
    async def scenario():
        with pytest.raises(websockets.exceptions.InvalidStatus) as refused:
            await websockets.connect(broker.base_url + path)
        return refused.value.response.status_code

    assert asyncio.run(scenario()) == 403


class RecordingSocket:
    """A stand-in for the framework's socket that records the close of a refused connection."""

    def __init__(self):
        self.closed = None
        self.query_params = {}

    async def close(self, code=1000, reason=None):
        self.closed = (code, reason)

    async def accept(self):
        raise AssertionError("a refused connection must not be accepted")


@pytest.mark.parametrize(
    "client_type, client_id, expected",
    [
        ("ADDIN", "wb1", (4001, "Invalid client type")),
        ("addin", "wb.1", (4002, "Invalid client ID: Client ID contains invalid characters")),
        ("kernel", "wb1\n", (4002, "Invalid client ID: Client ID contains invalid characters")),
        ("ide", "", (4002, "Invalid client ID: Client ID cannot be empty")),
        ("ide", "é" * 257, (4002, "Invalid client ID: Client ID too long (max 256 characters)")),
    ],
)
def test_refusal_close_codes_and_reasons(broker, client_type, client_id, expected):
    socket = RecordingSocket()
    broker.run(broker.quastor.websocket_endpoint(socket, client_type, client_id))
    assert socket.closed == expected


def test_addin_departure_is_announced_to_every_ide_and_stops_its_record(broker):
    workbook = new_id()

    async def scenario():
        ide = await FakeIde(broker.base_url).connect()
        addin = await FakeAddin(broker.base_url, workbook, name="Book 1.xlsx").connect()
        await addin.wait_for("ping")
        names = await call_on_broker(broker, lambda: dict(broker.manager.client_names))
        await addin.close()
        notice = await ide.wait_for("workbook_disconnected", lambda m: m["workbook_id"] == workbook)
        await ide.close()
        return names, notice

    names, notice = asyncio.run(scenario())
    assert names[workbook] == "Book 1.xlsx"
    assert notice == {"type": "workbook_disconnected", "workbook_id": workbook}
    assert workbook not in broker.call(lambda: dict(broker.manager.client_names))
    assert workbook not in broker.call(lambda: list(broker.manager.active_connections["addin"]))


def test_kernel_departure_reaches_its_addin_and_keeps_the_addin_record(broker):
    workbook = new_id()

    async def scenario():
        addin = await FakeAddin(broker.base_url, workbook, name="Kept.xlsx").connect()
        await addin.wait_for("ping")
        kernel = await FakeKernel(broker.base_url, workbook).connect()
        await kernel.wait_for("ping")
        await kernel.close()
        notice = await addin.wait_for("kernel_disconnected")
        names = await call_on_broker(broker, lambda: dict(broker.manager.client_names))
        await addin.close()
        return notice, names

    notice, names = asyncio.run(scenario())
    assert notice == {"type": "kernel_disconnected", "workbook_id": workbook}
    # The add-in is still connected: its connection record stays.
    assert names.get(workbook) == "Kept.xlsx"


def test_replaced_connection_ending_leaves_the_newer_one_registered(broker, broker_log):
    workbook = new_id()
    marker = new_id("marker")

    async def scenario():
        ide = await FakeIde(broker.base_url).connect()
        old = await FakeAddin(broker.base_url, workbook, name="Old").connect()
        await old.wait_for("ping")
        new = await FakeAddin(broker.base_url, workbook, name="New").connect()
        await new.wait_for("ping")
        await old.close()
        # A message through the newer connection still gets its answer.
        await new.send({"type": "no_such_type"})
        # The older connection's clean-up has run once its end is logged.
        await broker_log.wait_for("Client disconnected: addin/" + workbook)
        registered = await call_on_broker(broker, lambda: (
            broker.manager.active_connections["addin"].get(workbook) is not None,
            broker.manager.client_names.get(workbook)))
        # An announcement of that end would reach the IDE before a console line pushed after it.
        await on_broker(broker, broker.manager._push_message_to_ide_console(marker))
        await ide.wait_for("log_to_console", lambda m: m["content"] == marker)
        announced = ide.messages_of("workbook_disconnected", lambda m: m["workbook_id"] == workbook)
        await new.close()
        await ide.wait_for("workbook_disconnected", lambda m: m["workbook_id"] == workbook)
        await ide.close()
        return registered, announced

    (still_registered, name), announced = asyncio.run(scenario())
    assert still_registered
    assert name == "New"
    assert announced == []


@pytest.mark.parametrize(
    "frame, problem",
    [
        ("not json", "a frame that is not JSON"),
        (b"\x00\x01", "a binary frame"),
        ("[1, 2]", "a JSON value that is not an object"),
        ("null", "a JSON value that is not an object"),
        ('{"a": ' * 100000 + "1" + "}" * 100000, "a frame that is not JSON"),
    ],
)
def test_bad_frames_are_dropped_with_a_warning_and_the_connection_goes_on(broker, caplog, frame, problem):
    workbook = new_id()

    async def scenario():
        addin = await FakeAddin(broker.base_url, workbook).connect()
        await addin.wait_for("ping")
        await addin._socket.send(frame)
        # The connection goes on: a later message is still dispatched.
        await addin.send({"type": "after_bad_frame_" + workbook})
        await LogWatch(caplog, None).wait_for("No handler for addin/after_bad_frame_" + workbook)
        await addin.close()

    with caplog.at_level(logging.WARNING, logger=QUASTOR_LOGGER):
        asyncio.run(scenario())
        LogWatch(caplog, None).wait_for_blocking("Dropped %s from addin/%s" % (problem, workbook))


def test_message_without_handler_is_logged(broker, caplog):
    workbook = new_id()

    async def scenario():
        addin = await FakeAddin(broker.base_url, workbook).connect()
        await addin.wait_for("ping")
        await addin.send({"no": "type"})
        await addin.send({"type": "definitely_unknown"})
        await LogWatch(caplog, None).wait_for("No handler for addin/None")
        await LogWatch(caplog, None).wait_for("No handler for addin/definitely_unknown")
        await addin.close()

    with caplog.at_level(logging.WARNING, logger=QUASTOR_LOGGER):
        asyncio.run(scenario())


def test_peer_values_in_log_lines_cannot_forge_lines(broker, caplog):
    async def scenario():
        peer = await RawPeer(broker.base_url, "ide", "main_ide", {"name": "evil\nINFO forged"}).connect()
        await peer.next_message()
        await peer.close()

    with caplog.at_level(logging.INFO, logger=QUASTOR_LOGGER):
        asyncio.run(scenario())
        LogWatch(caplog, None).wait_for_blocking("(name: evil\\nINFO forged)")


class FailingSocket:
    """A socket whose receive fails with an error that is not a disconnect."""

    def __init__(self):
        self.query_params = {"name": "Failing"}
        self.sent = []

    async def accept(self):
        pass

    async def send_json(self, message):
        self.sent.append(message)

    async def receive(self):
        raise RuntimeError("transport broke")


def test_clean_up_runs_on_any_end_of_a_connection(broker):
    workbook = new_id()

    async def scenario():
        ide = await FakeIde(broker.base_url).connect()
        await ide.wait_for("ping")
        socket = FailingSocket()
        failure = asyncio.run_coroutine_threadsafe(
            broker.quastor.websocket_endpoint(socket, "addin", workbook), broker.loop)
        with pytest.raises(RuntimeError, match="transport broke"):
            await asyncio.wrap_future(failure)
        notice = await ide.wait_for("workbook_disconnected", lambda m: m["workbook_id"] == workbook)
        await ide.close()
        return socket.sent, notice

    sent, notice = asyncio.run(scenario())
    assert sent == [{"type": "ping"}]
    assert notice == {"type": "workbook_disconnected", "workbook_id": workbook}
    assert workbook not in broker.call(lambda: list(broker.manager.active_connections["addin"]))
    assert workbook not in broker.call(lambda: dict(broker.manager.client_names))


def test_end_of_a_kernel_whose_entry_was_dropped_is_still_announced(broker):
    """A kill and restart drops the old kernel's entry; its connection's end still reaches the add-in."""
    workbook = new_id()

    async def scenario():
        addin = await FakeAddin(broker.base_url, workbook).connect()
        await addin.wait_for("ping")
        kernel = await FakeKernel(broker.base_url, workbook).connect()
        await kernel.wait_for("ping")
        await call_on_broker(broker, lambda: broker.manager.active_connections["kernel"].pop(workbook))
        await kernel.close()
        notice = await addin.wait_for("kernel_disconnected")
        await addin.close()
        return notice

    assert asyncio.run(scenario()) == {"type": "kernel_disconnected", "workbook_id": workbook}
