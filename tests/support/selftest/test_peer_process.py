"""The peer processes against a scripted server: what a reader reports of the numbers it got, and what a
flooder sends."""

from __future__ import annotations

import asyncio

import pytest

from support import ScriptServer
from support.peer_process import flooder, reader

FINAL = {"type": "result", "done": True}


def numbered(*numbers):
    return [{"type": "result", "value": "%s tail" % number} for number in numbers]


@pytest.mark.parametrize(
    "sent, in_order, disorder, final, after_final",
    [(numbered(0, 1, 2) + [FINAL], True, None, FINAL, 0),
     (numbered(0, 2, 1) + [FINAL], False, [1, "2 tail"], FINAL, 0),
     (numbered(0, 1, 1, 2) + [FINAL], False, [2, "1 tail"], FINAL, 0),
     (numbered(0, 1) + [FINAL] + numbered(2), True, None, FINAL, 1),
     ([{"type": "other"}] + numbered(0, 1, 2) + [FINAL], True, None, FINAL, 0)],
    ids=["in-order", "swapped", "repeated", "after-the-final", "other-types-aside"],
)
def test_a_reader_reports_the_first_number_out_of_order_and_what_came_after_the_final(
        sent, in_order, disorder, final, after_final):
    async def scenario():
        async with ScriptServer() as server:
            with reader(server.base_url, "addin", "wb-1", "result", "value", 3, final=True) as peer:
                broker = await server.accept()
                await broker.send({"type": "ping"})
                await asyncio.to_thread(peer.wait_ready)
                for message in sent:
                    await broker.send(message)
                return await asyncio.to_thread(peer.reading)

    reading = asyncio.run(scenario())
    assert (reading.in_order(3), reading.disorder, reading.final, reading.after_final) == (
        in_order, disorder, final, after_final)
    assert reading.count == len([m for m in sent if m["type"] == "result" and not m.get("done")])
    assert reading.other_types == ({"other": 1} if sent[0]["type"] == "other" else {})


def test_a_reader_reports_the_close_it_received():
    async def scenario():
        async with ScriptServer() as server:
            with reader(server.base_url, "ide", "ide-1", "result", "value", 3) as peer:
                broker = await server.accept()
                await broker.send({"type": "ping"})
                await asyncio.to_thread(peer.wait_ready)
                for message in numbered(0, 1):
                    await broker.send(message)
                await broker.socket.close(code=1008, reason="Messages not read in time")
                return await asyncio.to_thread(peer.reading)

    reading = asyncio.run(scenario())
    assert (reading.count, reading.close, reading.timed_out) == (2, [1008, "Messages not read in time"], False)


def test_a_flooder_sends_numbered_messages_then_its_final_and_stays_until_ended():
    template = {"type": "stdout", "content": "%d line\n"}

    async def scenario():
        async with ScriptServer() as server:
            with flooder(server.base_url, "kernel", "wb-1", template, "content", 250, final=FINAL,
                         after="go") as peer:
                broker = await server.accept()
                await broker.send({"type": "ping"})
                await asyncio.to_thread(peer.wait_ready)
                await broker.send({"type": "go"})
                flooding = await asyncio.to_thread(peer.flooding)
                await broker.recorder.wait_for("result")
                closed = await asyncio.to_thread(peer.finish)
                return broker.path, broker.received, flooding, closed

    path, received, flooding, closed = asyncio.run(scenario())
    assert path == "/ws/kernel/wb-1"
    assert received == [{"type": "stdout", "content": "%d line\n" % n} for n in range(250)] + [FINAL]
    assert (flooding.sent, flooding.error, closed) == (250, None, None)
