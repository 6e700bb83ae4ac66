"""The IDE's debugger commands, editor-assistance and object-registry requests, relayed to the
workbook's kernel, and the hover mode sent to every kernel."""

from __future__ import annotations

import asyncio
import logging

import pytest

from support import FakeIde, FakeKernel
from support.peers import connected_in_order

# These tests check exactly what each peer receives; the connect-time work would ask the add-in
# for its whole state and push it to the IDE and the kernel under them.
pytestmark = pytest.mark.usefixtures("quiet_connections")

DEBUG_COMMANDS = ["debug_continue", "debug_step_over", "debug_step_into", "debug_step_out", "debug_stop",
                  "debug_evaluate", "debug_update_breakpoints"]
EDITOR_REQUESTS = ["completion_request", "signature_help_request", "diagnostic_request", "hover_request"]
RELAYED = DEBUG_COMMANDS + EDITOR_REQUESTS + ["get_object_registry"]


@pytest.mark.parametrize("message_type", RELAYED)
def test_the_request_reaches_its_workbooks_kernel_unchanged(broker, workbook, message_type):
    other = workbook + "-other"
    request = {"type": message_type, "workbook_id": workbook, "request_id": "r-1",
               "line": 3, "column": 7, "code": "x = 1\n", "breakpoints": {"calc": [1, 5]}, "extra": None}

    async def scenario():
        async with connected_in_order(FakeKernel(broker.base_url, other), FakeKernel(broker.base_url, workbook),
                             FakeIde(broker.base_url)) as (other_kernel, kernel, ide):
            await ide.send(request)
            relayed = await kernel.wait_for(message_type)
            # The same request for the other workbook: the other kernel gets only that one.
            await ide.send(dict(request, workbook_id=other))
            await other_kernel.wait_for(message_type)
            return relayed, other_kernel.messages_of(message_type)

    relayed, at_other = asyncio.run(scenario())
    assert relayed == request
    assert list(relayed) == list(request)
    assert at_other == [dict(request, workbook_id=other)]


@pytest.mark.parametrize("message_type", ["debug_step_over", "debug_update_breakpoints", "hover_request",
                                          "completion_request", "get_object_registry"])
@pytest.mark.parametrize("workbook_field", [{}, {"workbook_id": ""}, {"workbook_id": None}],
                         ids=["absent", "empty", "null"])
def test_a_request_without_workbook_is_dropped_with_a_warning(broker, workbook, broker_log, message_type,
                                                              workbook_field):
    warning = ("Received get_object_registry from IDE without workbook_id" if message_type == "get_object_registry"
               else "Received %s from IDE without workbook_id" % message_type)

    async def scenario():
        async with connected_in_order(FakeKernel(broker.base_url, workbook), FakeIde(broker.base_url)) as (kernel, ide):
            await ide.send({"type": message_type, "seq": "dropped", **workbook_field})
            await ide.send({"type": message_type, "seq": "marker", "workbook_id": workbook})
            await kernel.wait_for(message_type, lambda m: m["seq"] == "marker")
            return kernel.messages_of(message_type)

    at_kernel = asyncio.run(scenario())
    assert [message["seq"] for message in at_kernel] == ["marker"]
    assert broker_log.lines(logging.WARNING).count(warning) == 1


def test_the_object_registry_request_is_logged_with_its_workbook(broker, workbook, broker_log):
    async def scenario():
        async with connected_in_order(FakeKernel(broker.base_url, workbook), FakeIde(broker.base_url)) as (kernel, ide):
            await ide.send({"type": "get_object_registry", "workbook_id": workbook})
            await kernel.wait_for("get_object_registry")

    asyncio.run(scenario())
    assert broker_log.lines(logging.DEBUG).count("[Server] Forwarding get_object_registry to kernel " + workbook) == 1


@pytest.mark.parametrize("message_type", ["hover_request", "debug_continue", "get_object_registry"])
def test_a_request_for_a_workbook_without_kernel_is_dropped_silently(broker, workbook, broker_log, message_type):
    broker.run(broker.quastor.MESSAGE_HANDLERS["ide"][message_type](
        "main_ide", {"type": message_type, "workbook_id": workbook}))
    assert broker_log.lines(logging.WARNING) == [] and broker_log.lines(logging.ERROR) == []


@pytest.mark.parametrize(
    "request_fields, mode",
    [({"mode": "detailed"}, "detailed"), ({}, "compact"), ({"mode": None}, None), ({"mode": {"size": 2}}, {"size": 2})],
    ids=["given", "absent", "null", "any value"],
)
def test_the_hover_mode_goes_to_every_connected_kernel(broker, workbook, broker_log, request_fields, mode):
    second = workbook + "-2"

    async def scenario():
        async with connected_in_order(FakeKernel(broker.base_url, workbook), FakeKernel(broker.base_url, second),
                             FakeIde(broker.base_url)) as (first_kernel, second_kernel, ide):
            await ide.send({"type": "set_hover_mode", **request_fields})
            got = [await kernel.wait_for("set_hover_mode") for kernel in (first_kernel, second_kernel)]
            # A second change: each kernel gets one message per change.
            await ide.send({"type": "set_hover_mode", "mode": "after"})
            for kernel in (first_kernel, second_kernel):
                await kernel.wait_for("set_hover_mode", lambda m: m["mode"] == "after")
            return got, [kernel.messages_of("set_hover_mode") for kernel in (first_kernel, second_kernel)]

    got, every = asyncio.run(scenario())
    assert got == [{"type": "set_hover_mode", "mode": mode}] * 2
    assert all(list(message) == ["type", "mode"] for message in got)
    assert [len(messages) for messages in every] == [2, 2]
    text = "None" if mode is None else str(mode)
    assert "[Server] Broadcasting set_hover_mode to all kernels: " + text in broker_log.lines(logging.DEBUG)


class KernelSocket:
    """Stands in for a kernel's socket in the registry: records sends, may fail or take some turns of the loop."""

    def __init__(self, log, name, failure=None, turns=0):
        self.log, self.name, self.failure, self.turns = log, name, failure, turns

    async def send_json(self, message):
        self.log.append(("start", self.name, message))
        for _ in range(self.turns):
            await asyncio.sleep(0)
        if self.failure is not None:
            raise self.failure
        self.log.append(("end", self.name, message))


@pytest.fixture
def fake_kernels(broker, workbook):
    """`fake_kernels(*sockets)` registers stand-in kernel sockets under fresh ids; returns the ids."""
    registered = []

    def register(*sockets):
        ids = ["%s-k%d" % (workbook, index) for index in range(len(sockets))]
        for kernel_id, socket in zip(ids, sockets):
            broker.call(broker.manager.active_connections["kernel"].__setitem__, kernel_id, socket)
            registered.append(kernel_id)
        return ids

    yield register
    for kernel_id in registered:
        broker.call(broker.manager.active_connections["kernel"].pop, kernel_id, None)


def sends_to(log, names):
    return [(step, name) for step, name, _ in log if name in names]


def test_the_hover_mode_goes_to_one_kernel_after_the_other(broker, fake_kernels):
    log = []
    fake_kernels(KernelSocket(log, "first", turns=5), KernelSocket(log, "second", turns=5))
    broker.run(broker.quastor.handle_set_hover_mode("main_ide", {"type": "set_hover_mode", "mode": "m"}))
    # The write to the second kernel starts only once the first has completed.
    assert sends_to(log, {"first", "second"}) == [("start", "first"), ("end", "first"),
                                                  ("start", "second"), ("end", "second")]


def test_a_failing_kernel_socket_does_not_keep_the_mode_from_the_kernels_after_it(broker, fake_kernels, broker_log):
    log = []
    ids = fake_kernels(KernelSocket(log, "broken", failure=RuntimeError("socket closed")), KernelSocket(log, "live"))
    broker.run(broker.quastor.handle_set_hover_mode("main_ide", {"type": "set_hover_mode", "mode": "m"}))
    assert sends_to(log, {"broken", "live"}) == [("start", "broken"), ("start", "live"), ("end", "live")]
    assert "[Server] Could not send set_hover_mode to kernel %s: socket closed" % ids[0] in broker_log.lines(logging.ERROR)


def test_a_workbook_id_that_is_not_text_is_refused_with_a_type_error(broker):
    with pytest.raises(TypeError, match="argument 'client_id' must be str, not int"):
        broker.run(broker.quastor.handle_debug_command("main_ide", {"type": "debug_stop", "workbook_id": 5}))
