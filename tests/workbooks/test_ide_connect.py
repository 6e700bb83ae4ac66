"""An IDE's connect-time work: the workbook list on its own socket, then every workbook to every IDE."""

from __future__ import annotations

import asyncio
import logging

import pytest

from support.connect_tasks import INFO_TYPES
from support.ids import new_id
from support.messages import about, types_of
from support.peers import addin, ide, kernel
from support.sockets import ScriptedSocket
from support.waiting import no_addin_connected, on_broker, wait_until_blocking


@pytest.fixture(autouse=True)
def kernels_do_nothing_on_connect(quiet):
    quiet("on_kernel_connection")


def written(socket, count, which=lambda message: True):
    """Waits until `socket` has been sent `count` messages that `which` accepts (the workbook list counts)."""
    wait_until_blocking(lambda: sum(1 for m in socket.sent if m.get("type") == "workbook_list" or which(m)) >= count,
                        lambda: "%d messages written to the IDE; written: %r" % (count, socket.sent))


async def mark(broker, peer, text):
    """Pushes a console line to every IDE and waits until `peer` has it: what came before has arrived."""
    await on_broker(broker, broker.manager._push_message_to_ide_console(text))
    await peer.wait_for("log_to_console", lambda message: message["content"] == text)


def test_ide_alone_gets_an_empty_workbook_list_and_nothing_more(broker):
    async def scenario():
        await no_addin_connected(broker)
        async with ide(broker, new_id("ide")) as peer:
            await peer.wait_for("workbook_list")
            await mark(broker, peer, "marker")
            return list(peer.received)

    received = asyncio.run(scenario())
    assert received == [{"type": "ping"}, {"type": "workbook_list", "workbooks": []},
                        {"type": "log_to_console", "content": "marker"}]


def test_second_ide_gets_the_list_alone_and_every_ide_the_workbooks(broker, workbook):
    async def scenario():
        async with ide(broker) as first:
            # The first IDE's own connect-time work is done before the workbook connects.
            await first.wait_for("workbook_list")
            async with kernel(broker, workbook), addin(broker, workbook, name="Book.xlsx", modules={"calc": "x = 1"}):
                await first.wait_for("workbook_connected", about(workbook))
                await mark(broker, first, "before")
                async with ide(broker, new_id("ide")) as second:
                    await second.wait_for("workbook_connected", about(workbook))
                    await mark(broker, first, "after")
                    return list(first.received), list(second.received)

    first, second = asyncio.run(scenario())
    before = next(i for i, m in enumerate(first) if m.get("content") == "before")
    after_second_connected = [m for m in first[before + 1:] if m.get("type") != "log_to_console"]
    assert types_of([m for m in after_second_connected if about(workbook)(m)]) == INFO_TYPES
    assert "workbook_list" not in types_of(after_second_connected)

    own = [m for m in second if about(workbook)(m)]
    assert types_of(own) == ["workbook_list"] + INFO_TYPES
    entry = next(e for e in own[0]["workbooks"] if e["id"] == workbook)
    assert entry == {"id": workbook, "name": "Book.xlsx", "modules": {"calc": "x = 1"}}
    assert own[-1] == {"type": "workbook_connected", "workbook_id": workbook, "modules": {"calc": "x = 1"},
                       "name": "Book.xlsx"}


def test_addins_coming_and_going_during_the_walk(broker, quastor, registry, broker_log):
    """The walk covers the add-ins connected when it started: one that leaves is not shown again,
    one that arrives is shown by its own connect-time work, and the walk goes on."""
    staying, leaving, arriving = new_id(), new_id(), new_id()
    registry.add("addin", staying, object())
    registry.add("addin", leaving, object())
    registry.add("addin", "stays-too-" + staying, object())

    def on_send(message):
        if message.get("type") == "event_manager_state" and message.get("workbook_id") == staying:
            connections = broker.manager.active_connections["addin"]
            del connections[leaving]
            registry.added.append(("addin", arriving))
            connections[arriving] = object()

    ide_id = new_id("ide")
    socket = ScriptedSocket(on_send)
    registry.add("ide", ide_id, socket)
    broker.run(quastor.on_ide_connection(socket, "ide", ide_id))
    # The workbooks are broadcast to every IDE without waiting: the last writes may still be under way.
    written(socket, 1 + 2 * len(INFO_TYPES))

    listed = [entry["id"] for entry in socket.sent[0]["workbooks"]]
    assert socket.sent[0]["type"] == "workbook_list"
    assert listed.index(staying) < listed.index(leaving) < listed.index("stays-too-" + staying)
    shown = [(m["type"], m["workbook_id"]) for m in socket.sent[1:]]
    assert shown == [(t, staying) for t in INFO_TYPES] + [(t, "stays-too-" + staying) for t in INFO_TYPES]
    assert broker_log.lines(logging.ERROR) == []


def test_failed_workbook_list_write_ends_the_work_before_any_workbook(broker, quastor, registry, broker_log):
    registry.add("addin", new_id(), object())
    ide_id = new_id("ide")
    listening = ScriptedSocket()
    registry.add("ide", new_id("ide"), listening)

    closed = ScriptedSocket(fail=RuntimeError("closed"))
    registry.add("ide", ide_id, closed)
    broker.run(quastor.on_ide_connection(closed, "ide", ide_id))

    assert listening.sent == []
    assert broker_log.with_text("Connect-time work for ide/%s failed: closed" % ide_id, logging.ERROR)


def test_one_workbook_that_cannot_be_shown_does_not_hide_the_others(broker, quastor, registry, broker_log):
    broken, fine = new_id(), new_id()
    registry.add("addin", broken, object())
    registry.add("addin", fine, object())
    broker.call(broker.manager.workbook_packages.__setitem__, broken, "not a list")
    socket = ScriptedSocket()
    ide_id = new_id("ide")
    registry.add("ide", ide_id, socket)
    try:
        broker.run(quastor.on_ide_connection(socket, "ide", ide_id))
        written(socket, 1 + len(INFO_TYPES), lambda m: m.get("workbook_id") == fine)
    finally:
        broker.call(broker.manager.workbook_packages.pop, broken, None)

    assert [(m["type"], m["workbook_id"]) for m in socket.sent[1:] if m["workbook_id"] == fine] == \
        [(t, fine) for t in INFO_TYPES]
    assert broker_log.with_text("Error pushing workbook %s to the IDEs" % broken, logging.ERROR)
