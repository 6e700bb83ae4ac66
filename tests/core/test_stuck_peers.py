"""A peer that stops reading is dropped instead of holding the broker's senders; the other peers are served.

The limits are set low for each test (module values MAX_PENDING_BYTES and
SEND_TIMEOUT); what is checked is the drop and its consequences, not timings.
"""

from __future__ import annotations

import asyncio
import logging

import pytest

from support import FakeIde, FakeKernel
from support.ids import new_id
from support.peers import connected_in_order
from support.stuck_peer import StuckPeer
from support.waiting import call_on_broker

# A kernel's output pushed to the IDEs: large, so that a few pushes fill a
# stuck peer's socket buffers (about 3 MiB here).
PUSH = {"type": "stdout", "content": "x" * (256 * 1024)}
# Pushes that surely fill those buffers (32 MiB), and so leave sends waiting.
FILLING_PUSHES = 128

# Broadcasts to IDEs are posted (nobody waits for them): those waiting for the stuck IDE pass 1 MiB.
TOO_MANY_WAITING = {"MAX_PENDING_BYTES": 1024 * 1024, "SEND_TIMEOUT": 600.0}
# Long enough that the reading IDE's one push in flight never waits that long.
WAITED_TOO_LONG = {"MAX_PENDING_BYTES": None, "SEND_TIMEOUT": 3.0}


def registered(broker, client_type):
    return call_on_broker(broker, lambda: list(broker.manager.active_connections[client_type]))


@pytest.mark.parametrize(
    "limits, why",
    [(TOO_MANY_WAITING, "bytes of messages are waiting for it (MAX_PENDING_BYTES 1048576)"),
     (WAITED_TOO_LONG, "(SEND_TIMEOUT 3.0 s)")],
    ids=["too-many-sends-waiting", "a-send-waited-too-long"],
)
def test_an_ide_that_stops_reading_is_dropped_and_the_reading_ide_gets_every_push(
        broker, broker_log, module_values, quiet_connections, limits, why):
    module_values(**limits)
    stuck_id, workbook = new_id("stuck-ide"), new_id()
    dropped = "Dropping ide/" + stuck_id

    async def scenario():
        stuck = await StuckPeer(broker.base_url, "ide", stuck_id).connect()
        reader, kernel = FakeIde(broker.base_url, new_id("ide")), FakeKernel(broker.base_url, workbook)
        async with connected_in_order(reader, kernel):
            pushes = 0
            # One push at a time, each read by the reading IDE before the next:
            # only the stuck IDE falls behind.
            while not broker_log.with_text(dropped) and pushes < FILLING_PUSHES:
                await kernel.send(PUSH)
                pushes += 1
                await reader.wait_for_count("stdout", pushes)
            line = await broker_log.wait_for(dropped, logging.WARNING)
            await broker_log.wait_for("Client disconnected: ide/" + stuck_id)
            # The broadcasts no longer wait on the dropped IDE.
            await kernel.send(PUSH)
            await reader.wait_for_count("stdout", pushes + 1)
            ides = await registered(broker, "ide")
        await stuck.close()
        return line, pushes, ides, len(reader.messages_of("stdout"))

    line, pushes, ides, delivered = asyncio.run(scenario())
    assert why in line and line.endswith("; closing its connection")
    assert stuck_id not in ides
    assert delivered == pushes + 1


def test_a_dropped_peer_that_reads_again_finds_its_connection_closed_with_1008(
        broker, broker_log, module_values, quiet_connections):
    module_values(**TOO_MANY_WAITING)
    stuck_id, workbook = new_id("stuck-ide"), new_id()

    async def scenario():
        stuck = await StuckPeer(broker.base_url, "ide", stuck_id).connect()
        async with connected_in_order(FakeKernel(broker.base_url, workbook)) as kernel:
            for _ in range(FILLING_PUSHES):
                if broker_log.with_text("Dropping ide/" + stuck_id):
                    break
                await kernel.send(PUSH)
            await broker_log.wait_for("Client disconnected: ide/" + stuck_id)
            closed = await stuck.read_until_closed()
        await stuck.close()
        return closed

    assert asyncio.run(scenario()) == (1008, "Too many messages waiting")
