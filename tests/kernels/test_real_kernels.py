"""Real kernel processes started by the broker: connect-back, termination, kill and restart."""

from __future__ import annotations

import asyncio
import logging
import sys

import psutil

from support import FakeAddin
from support.log_watch import LogWatch, QUASTOR_LOGGER
from support.stand_ins import wait_reaped
from support.waiting import wait_until_blocking

# Seconds a kernel gets to answer a request through the broker.
REPLY_TIMEOUT = 30.0


def kernel_socket(broker, workbook, other_than=None):
    """The kernel connection registered for the workbook, once there is one (other than `other_than`)."""

    def registered():
        socket = broker.call(broker.manager.get_connection, "kernel", workbook)
        return socket if socket is not None and socket is not other_than else None

    return wait_until_blocking(registered, "a kernel of %s to connect" % workbook)


def local_ports(pid):
    process = psutil.Process(pid)
    connections = getattr(process, "net_connections", None) or process.connections
    return {connection.laddr.port for connection in connections(kind="tcp")}


def call_of_missing_function():
    return {"type": "custom_function_call", "module_name": "no_such_module", "function_name": "f", "args": []}


def test_kernel_connects_back_with_its_command_line_and_terminate_ends_it(broker, workbooks):
    workbook = workbooks()
    broker.call(broker.manager.client_args.__setitem__, workbook, {"platform": "win32"})

    process = broker.call(broker.manager.spawn_kernel, workbook)
    socket = kernel_socket(broker, workbook)

    assert psutil.Process(process.pid).cmdline() == [
        sys.executable, "-m", "vexolt_master.python_server", workbook, str(broker.port), '{"platform": "win32"}']
    assert socket.client.port in local_ports(process.pid)

    broker.call(broker.manager.terminate_kernel, workbook)

    assert broker.call(broker.manager.kernel_processes.get, workbook) is None
    wait_reaped(process)
    wait_until_blocking(lambda: broker.call(broker.manager.get_connection, "kernel", workbook) is None,
               "the ended kernel's connection to leave the registry")


def test_kill_and_restart_starts_a_kernel_that_reconnects(broker, workbooks, caplog):
    workbook = workbooks()
    old = broker.call(broker.manager.spawn_kernel, workbook)
    old_socket = kernel_socket(broker, workbook)
    manager = broker.manager

    async def restart_then_request():
        restarted = manager.kill_and_restart_kernel(workbook)
        # Nothing has run on the event loop since the restart: the new kernel cannot have connected.
        try:
            await manager.send_and_wait_response("kernel", workbook, call_of_missing_function(), REPLY_TIMEOUT)
        except ConnectionError as error:
            return restarted, error
        return restarted, None

    caplog.clear()
    with caplog.at_level(logging.INFO, logger=QUASTOR_LOGGER):
        restarted, refused = broker.run(restart_then_request())

    assert restarted is True
    assert isinstance(refused, ConnectionError)
    new = broker.call(manager.kernel_processes.get, workbook)
    assert new is not None and new.pid != old.pid
    # Only the kernel-process lines: other work on the shared broker may log meanwhile.
    process_lines = [line for line in LogWatch(caplog).lines(logging.INFO)
                     if "kernel" in line.lower() and not line.startswith("Client ")
                     and ("PID" in line or "restart" in line or "Spawned" in line)]
    assert process_lines == [
        "Killing kernel for workbook %s (PID: %d)" % (workbook, old.pid),
        "Spawned kernel for workbook: " + workbook,
        "Successfully restarted kernel for workbook: " + workbook,
    ]
    wait_reaped(old)

    new_socket = kernel_socket(broker, workbook, other_than=old_socket)
    assert new_socket.client.port in local_ports(new.pid)
    reply = broker.run(manager.send_and_wait_response("kernel", workbook, call_of_missing_function(), REPLY_TIMEOUT),
                       timeout=REPLY_TIMEOUT + 5)
    assert reply["type"] == "execution_error"


def test_departing_addin_ends_its_workbooks_kernel(broker, stand_ins, workbooks):
    workbook = workbooks()
    stand_ins.use("serve")
    process = broker.call(broker.manager.spawn_kernel, workbook)
    stand_ins.record(workbook, process.pid)

    async def visit():
        addin = await FakeAddin(broker.base_url, workbook).connect()
        await addin.wait_for("ping")
        await addin.close()

    asyncio.run(visit())

    wait_reaped(process)
    wait_until_blocking(lambda: broker.call(broker.manager.kernel_processes.get, workbook) is None,
               "the workbook's kernel entry to be removed")
