"""The broker reads a connection no further ahead than MAX_MESSAGES_IN_FLIGHT of its messages being handled,
yet never so that it waits on itself: the replies to its own requests are read at the limit, and a handler
that waits on a send to its own peer does not hold that peer's reading.

Each test sets the limit to 4 and holds handlers on purpose: a peer that has stopped reading, whose socket
is already full, makes every send to it wait (support/paused_reader.py).
"""

from __future__ import annotations

import asyncio
import logging

import pytest

from support import FakeAddin, FakeIde
from support.ids import new_id
from support.paused_reader import FILLING_BYTES, PausedReader, fill
from support.peers import connected_in_order
from support.waiting import WAIT, call_on_broker, wait_until

from .chunk_pieces import pieces_of

# These tests count what each connection sends; the connect-time work would add requests of its own.
pytestmark = pytest.mark.usefixtures("quiet_connections")

LIMIT = 4


def handled(broker_log, client_type, message_type, request_ids):
    """Which of the request ids the broker has begun to handle (its "[TIMING] Received" line)."""
    prefix = "[TIMING] Received from %s: type=%s, request_id=" % (client_type, message_type)
    lines = set(broker_log.with_text(prefix))
    return [request_id for request_id in request_ids if prefix + request_id in lines]


async def wait_handled(broker_log, client_type, message_type, request_ids, count):
    await wait_until(lambda: len(handled(broker_log, client_type, message_type, request_ids)) >= count,
                     lambda: "%d %s/%s messages handled, got %s" % (
                         count, client_type, message_type, handled(broker_log, client_type, message_type, request_ids)))


def registered(broker, client_type, client_id):
    return call_on_broker(broker, broker.manager.get_connection, client_type, client_id)


# --- Replies to the broker's requests are read at the limit ---------------------------------------------------------

MODULE_CODE = "def f(x):\n    return x\n# %s\n" % ("padding " * 40000)  # over 300 KB: several chunk pieces


def whole(reply):
    return [reply]


def in_pieces(reply):
    pieces = pieces_of(reply)
    assert len(pieces) > 2
    return pieces


@pytest.mark.parametrize("cut", [whole, in_pieces], ids=["whole", "in-pieces"])
def test_the_addins_reply_to_the_broker_is_read_while_its_calls_hold_the_limit(
        broker, workbook, broker_log, module_values, cut):
    """An add-in whose function calls all wait on a kernel that does not read still gets the broker's
    request answered: the IDE's module, which the broker has to ask the add-in for, arrives."""
    module_values(MAX_MESSAGES_IN_FLIGHT=LIMIT)
    calls = ["%s-call-%d" % (workbook, n) for n in range(LIMIT)]

    async def scenario():
        kernel = await PausedReader(broker.base_url, "kernel", workbook).connect()
        addin, ide = FakeAddin(broker.base_url, workbook), FakeIde(broker.base_url, new_id("ide"))
        addin.script("load_module_request", silent=True)
        try:
            async with connected_in_order(addin, ide):
                # This fills the kernel's connection: every later send to the kernel waits until it reads again.
                await fill(broker, "kernel", workbook)
                for request_id in calls:
                    await addin.send({"type": "function_execution", "module_name": "lib", "function_name": "f",
                                      "args": [1], "request_id": request_id})
                # Every call is on its way to the kernel: the add-in's limit is taken.
                await wait_handled(broker_log, "addin", "function_execution", calls, LIMIT)

                await ide.send({"type": "get_module", "workbook_id": workbook, "module_name": "lib"})
                request = await addin.wait_for("load_module_request")
                for message in cut({"type": "load_module_response", "request_id": request["request_id"],
                                    "module_name": "lib", "code": MODULE_CODE}):
                    await addin.send(message)
                answer = await ide.wait_for("module_content", lambda m: m.get("workbook_id") == workbook)

                kernel.resume()
                to_kernel = await kernel.wait_for_count("custom_function_call", LIMIT)
        finally:
            await kernel.close()
        return answer, [m["request_id"] for m in to_kernel]

    answer, delivered = asyncio.run(scenario())
    assert answer == {"type": "module_content", "workbook_id": workbook, "module_name": "lib", "code": MODULE_CODE}
    assert delivered == calls
    assert not broker_log.with_text("Timeout waiting for response")


# --- A handler waiting on its own peer does not hold that peer's reading --------------------------------------------

SMALL_MODULES = {"second": "B = 2\n", "third": "C = 3\n"}
FLOOD_LINES = 40
LINE = "y" * (100 * 1024)


def test_a_kernel_that_reads_only_after_its_output_is_taken_gets_its_modules_and_keeps_its_connection(
        broker, workbook, broker_log, module_values):
    """The kernel asks for modules and then prints a flood to its add-in, reading nothing until all its
    writes have left. The module syncs that wait on the kernel do not count: the broker goes on reading
    the kernel's output up to the limit while the add-in reads nothing, and once the add-in reads again
    everything arrives on both sides and the kernel is never dropped."""
    module_values(MAX_MESSAGES_IN_FLIGHT=LIMIT)
    first = "X = '%s'\n" % ("x" * FILLING_BYTES)  # fills the kernel's socket on its own
    modules = dict({"first": first}, **SMALL_MODULES)
    for name, code in modules.items():
        broker.call(broker.manager.save_module, workbook, name, code)
    syncs = ["%s-sync-%s" % (workbook, name) for name in modules]
    lines = ["%s-line-%d" % (workbook, n) for n in range(FLOOD_LINES + 1)]

    async def kernel_program(kernel):
        for request_id, name in zip(syncs, modules):
            await kernel.send({"type": "request_module_sync", "module_name": name, "request_id": request_id})
        # The first line fills the add-in's socket on its own; each later one waits for the add-in.
        await kernel.send({"type": "stdout", "content": "z" * FILLING_BYTES, "request_id": lines[0]})
        for request_id in lines[1:]:
            await kernel.send({"type": "stdout", "content": LINE, "request_id": request_id})
        await kernel.drained()
        kernel.resume()
        return await kernel.wait_for_count("update_module", len(modules))

    async def scenario():
        addin = await PausedReader(broker.base_url, "addin", workbook).connect()
        kernel = await PausedReader(broker.base_url, "kernel", workbook).connect()
        try:
            running = asyncio.ensure_future(kernel_program(kernel))
            # The syncs waiting on the kernel leave the whole limit to lines that wait on the add-in; were
            # they counted, the broker would stop reading the kernel before LIMIT lines.
            await wait_handled(broker_log, "kernel", "stdout", lines, LIMIT)
            addin.resume()
            outputs = await addin.wait_for_count("stdout", len(lines))
            updates = await asyncio.wait_for(running, WAIT)
            still_there = await registered(broker, "kernel", workbook)
        finally:
            await kernel.close()
            await addin.close()
        return [m["request_id"] for m in outputs], updates, still_there

    outputs, updates, still_there = asyncio.run(scenario())
    assert outputs == lines
    assert [(m["module_name"], m["code"]) for m in updates] == list(modules.items())
    assert still_there is not None
    assert not broker_log.with_text("Dropping ", logging.WARNING)
