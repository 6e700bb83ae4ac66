"""Starting, stopping and restarting a workbook's real kernel program from the add-in and the IDE."""

from __future__ import annotations

import asyncio
import logging

import pytest

from support import FakeAddin, FakeIde
from support.calls import call, count_results, pending_calls, wait_results
from support.ids import new_id
from support.peers import connected_in_order
from support.waiting import wait_until

# These tests drive the module cache and the kernel themselves; the connect-time work would ask
# the add-in for its whole state and push modules to the kernel under them.
pytestmark = pytest.mark.usefixtures("quiet_connections")

SLOW_MODULE = "import time\n\ndef slow():\n    time.sleep(120)\n\ndef double(x):\n    return 2 * x\n"


def kernel_of(broker, workbook):
    return broker.call(broker.manager.get_connection, "kernel", workbook)


def process_of(broker, workbook):
    return broker.call(broker.manager.kernel_processes.get, workbook)


async def wait_kernel(broker, workbook, other_than=None):
    def connected_kernel():
        socket = kernel_of(broker, workbook)
        return socket if socket is not None and socket is not other_than else None

    return await wait_until(connected_kernel, "a kernel of %s to connect" % workbook)


async def slow_call_pending(broker, addin):
    """A call that the kernel is running and will not answer soon."""
    request = call("calc", "slow", args=[])
    await addin.send(request)
    await wait_until(lambda: request["request_id"] in pending_calls(broker), "the call to be pending")
    return request["request_id"]


def test_spawn_and_terminate_from_the_addin_start_and_end_its_kernel(broker, workbook, kernels):
    kernels.append(workbook)

    async def scenario():
        async with connected_in_order(FakeAddin(broker.base_url, workbook)) as addin:
            await addin.send({"type": "spawn_kernel", "workbook_id": "ignored"})
            await wait_kernel(broker, workbook)
            process = process_of(broker, workbook)
            await addin.send({"type": "terminate_kernel"})
            await wait_until(lambda: kernel_of(broker, workbook) is None, "the kernel to leave")
            await wait_until(lambda: process.returncode is not None, "the broker to reap the kernel")
            return process, process_of(broker, workbook), addin.messages_of("kernel_disconnected")

    process, after, notices = asyncio.run(scenario())
    assert process is not None and after is None
    assert notices == [{"type": "kernel_disconnected", "workbook_id": workbook}]


def test_spawn_and_terminate_from_the_ide_act_on_the_ides_client_id(broker, kernels):
    ide_id = new_id("ide")
    kernels.append(ide_id)

    async def scenario():
        async with connected_in_order(FakeIde(broker.base_url, ide_id)) as ide:
            await ide.send({"type": "spawn_kernel", "workbook_id": "not-read"})
            await wait_kernel(broker, ide_id)
            await ide.send({"type": "terminate_kernel", "workbook_id": "not-read"})
            await wait_until(lambda: kernel_of(broker, ide_id) is None, "the kernel to leave")
            return process_of(broker, ide_id)

    assert asyncio.run(scenario()) is None
    assert process_of(broker, "not-read") is None


def test_terminate_without_a_kernel_does_nothing(broker, workbook, broker_log):
    async def scenario():
        async with connected_in_order(FakeAddin(broker.base_url, workbook)) as addin:
            await addin.send({"type": "terminate_kernel"})
            await addin.send({"type": "ping"})
            await addin.wait_for("pong")
            return [m["type"] for m in addin.received]

    assert asyncio.run(scenario()) == ["ping", "pong"]
    assert not [line for line in broker_log.lines() if workbook in line and "kernel" in line.lower()
                and not line.startswith("Client ")]


def test_a_call_pending_when_its_kernel_is_terminated_gets_a_failed_result_once(broker, workbook, kernels):
    kernels.append(workbook)
    broker.call(broker.manager.save_module, workbook, "calc", SLOW_MODULE)

    async def scenario():
        async with connected_in_order(FakeAddin(broker.base_url, workbook)) as addin:
            await addin.send({"type": "spawn_kernel"})
            await wait_kernel(broker, workbook)
            request_id = await slow_call_pending(broker, addin)
            await addin.send({"type": "terminate_kernel"})
            failed = (await wait_results(addin, [request_id]))[request_id]
            await wait_until(lambda: kernel_of(broker, workbook) is None, "the kernel to leave")
            # A new kernel for the workbook answers; the terminated call stays answered once.
            await addin.send({"type": "spawn_kernel"})
            await wait_kernel(broker, workbook)
            later = call("calc", "double", args=[4])
            await addin.send(later)
            answer = (await wait_results(addin, [later["request_id"]]))[later["request_id"]]
            return failed, answer, count_results(addin, request_id)

    failed, answer, count = asyncio.run(scenario())
    assert failed["status"] == "error"
    assert failed["error"] == {"type": "KernelUnavailable",
                               "message": "The kernel of workbook %s was terminated before answering the call"
                               % workbook}
    assert answer["status"] == "success" and answer["result"] == 8
    assert count == 1


def test_kill_kernel_fails_pending_calls_restarts_and_tells_addin_and_ide(broker, workbook, kernels, broker_log):
    kernels.append(workbook)
    broker.call(broker.manager.save_module, workbook, "calc", SLOW_MODULE)

    async def scenario():
        addin, ide = FakeAddin(broker.base_url, workbook), FakeIde(broker.base_url)
        async with connected_in_order(addin, ide):
            await addin.send({"type": "spawn_kernel"})
            old = await wait_kernel(broker, workbook)
            old_process = process_of(broker, workbook)
            request_id = await slow_call_pending(broker, addin)
            await addin.send({"type": "kill_kernel"})
            failed = (await wait_results(addin, [request_id]))[request_id]
            at_addin = await addin.wait_for("kill_kernel_response")
            at_ide = await ide.wait_for("kill_kernel_response", lambda m: m["workbook_id"] == workbook)
            await wait_kernel(broker, workbook, other_than=old)
            later = call("calc", "double", args=[5])
            await addin.send(later)
            answer = (await wait_results(addin, [later["request_id"]]))[later["request_id"]]
            return old_process, process_of(broker, workbook), failed, at_addin, at_ide, answer, \
                count_results(addin, request_id)

    old_process, new_process, failed, at_addin, at_ide, answer, count = asyncio.run(scenario())
    assert new_process is not None and new_process.pid != old_process.pid
    assert failed["error"]["message"] == (
        "The kernel of workbook %s was killed and restarted before answering the call" % workbook)
    assert at_addin == at_ide == {"type": "kill_kernel_response", "workbook_id": workbook, "success": True}
    assert answer["result"] == 10 and count == 1
    info = broker_log.lines(logging.INFO)
    assert "[BusinessLayer] Received kill_kernel request for workbook: " + workbook in info
    assert "[BusinessLayer] Kernel killed and restarted successfully for: " + workbook in info


def test_kill_kernel_from_the_ide_without_workbook_names_the_ides_own_id(broker, broker_log):
    ide_id = new_id("ide")

    async def scenario():
        async with connected_in_order(FakeIde(broker.base_url, ide_id)) as ide:
            await ide.send({"type": "kill_kernel"})
            return await ide.wait_for("kill_kernel_response")

    reply = asyncio.run(scenario())
    assert reply == {"type": "kill_kernel_response", "workbook_id": ide_id, "success": False}
    assert "No kernel found for workbook: " + ide_id in broker_log.warnings()
    assert "[BusinessLayer] Failed to restart kernel for: " + ide_id in broker_log.lines(logging.ERROR)
