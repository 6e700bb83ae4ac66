"""Ending kernels: termination, kill and restart, replacement, reaping and process groups.

The kernels here are stand-in interpreters (see stand_in_interpreter.py) that start a
child process of their own, so that what reaches the processes a kernel started shows.
"""

from __future__ import annotations

import errno
import logging
import os
import signal

import psutil
import pytest

from support.log_watch import LogWatch, QUASTOR_LOGGER
from support.stand_ins import is_alive, wait_ended, wait_reaped


@pytest.fixture
def signals_sent(monkeypatch):
    """Every os.kill / os.killpg call made in this process while the test runs: (target kind, id, signal)."""
    sent = []
    real_kill, real_killpg = os.kill, os.killpg

    def kill(pid, sig):
        sent.append(("process", pid, sig))
        return real_kill(pid, sig)

    def killpg(group, sig):
        sent.append(("group", group, sig))
        return real_killpg(group, sig)

    monkeypatch.setattr(os, "kill", kill)
    monkeypatch.setattr(os, "killpg", killpg)
    return sent


def filed(broker, workbook):
    return broker.call(broker.manager.kernel_processes.get, workbook)


@pytest.mark.parametrize(
    "operation, mode",
    [
        ("terminate_kernel", "serve"),
        ("kill_and_restart_kernel", "serve"),
        # Kernel and child ignore SIGTERM: only the SIGKILL to the group ends them.
        ("kill_and_restart_kernel", "stubborn"),
    ],
)
def test_ending_a_kernel_reaches_the_processes_it_started(
        broker, stand_ins, workbooks, signals_sent, operation, mode):
    workbook = workbooks()
    stand_ins.use(mode)
    process = broker.call(broker.manager.spawn_kernel, workbook)
    record = stand_ins.record(workbook, process.pid)
    child = stand_ins.child(record)
    # The kernel leads a process group of its own, apart from the broker's.
    assert record["group"] == process.pid != os.getpgrp()

    result = broker.call(getattr(broker.manager, operation), workbook)

    wait_reaped(process)
    wait_ended(child)
    assert not any(kind == "group" and target == os.getpgrp() for kind, target, _ in signals_sent)
    if operation == "terminate_kernel":
        assert result is None
        assert filed(broker, workbook) is None
        assert ("group", process.pid, signal.SIGTERM) in signals_sent
    else:
        assert result is True
        replacement = filed(broker, workbook)
        assert replacement is not None and replacement.pid != process.pid
        assert stand_ins.record(workbook, replacement.pid)["args"][2] == workbook
        if mode == "stubborn":
            assert ("group", process.pid, signal.SIGKILL) in signals_sent


@pytest.mark.parametrize("operation", ["terminate_kernel", "kill_and_restart_kernel"])
def test_kernel_that_exits_by_itself_is_reaped_and_never_signalled(
        broker, stand_ins, workbooks, signals_sent, caplog, operation):
    workbook = workbooks()
    stand_ins.use("exit")
    process = broker.call(broker.manager.spawn_kernel, workbook)
    stand_ins.record(workbook, process.pid)

    wait_reaped(process)
    assert filed(broker, workbook) is process  # the entry stays until an operation removes it

    with caplog.at_level(logging.INFO, logger=QUASTOR_LOGGER):
        result = broker.call(getattr(broker.manager, operation), workbook)

    assert not [call for call in signals_sent if call[1] == process.pid]
    assert LogWatch(caplog).lines(logging.ERROR) == []
    if operation == "terminate_kernel":
        assert filed(broker, workbook) is None
    else:
        assert result is True
        assert filed(broker, workbook) not in (None, process)


def test_second_spawn_ends_the_earlier_kernel_before_filing_the_new_one(broker, stand_ins, workbooks, caplog):
    workbook = workbooks()
    stand_ins.use("serve")
    first = broker.call(broker.manager.spawn_kernel, workbook)
    first_child = stand_ins.child(stand_ins.record(workbook, first.pid))

    with caplog.at_level(logging.INFO, logger=QUASTOR_LOGGER):
        second = broker.call(broker.manager.spawn_kernel, workbook)
    second_record = stand_ins.record(workbook, second.pid)

    wait_reaped(first)
    wait_ended(first_child)
    assert filed(broker, workbook) is second
    assert is_alive(psutil.Process(second.pid)) and is_alive(stand_ins.child(second_record))
    assert "Ending the earlier kernel of workbook %s (PID: %d)" % (workbook, first.pid) in LogWatch(caplog).lines(logging.INFO)

    broker.call(broker.manager.terminate_kernel, workbook)
    wait_reaped(second)


def test_failing_kill_step_is_logged_and_the_restart_goes_on(broker, stand_ins, workbooks, monkeypatch, caplog):
    workbook = workbooks()
    stand_ins.use("serve")
    process = broker.call(broker.manager.spawn_kernel, workbook)
    stand_ins.record(workbook, process.pid)

    def refuse(group, sig):
        raise PermissionError(errno.EPERM, os.strerror(errno.EPERM))

    real_killpg = os.killpg
    monkeypatch.setattr(os, "killpg", refuse)
    with caplog.at_level(logging.INFO, logger=QUASTOR_LOGGER):
        result = broker.call(broker.manager.kill_and_restart_kernel, workbook)
    monkeypatch.setattr(os, "killpg", real_killpg)

    assert result is True
    assert LogWatch(caplog).lines(logging.ERROR) == [
        "Error killing kernel process %d: [Errno %d] %s" % (process.pid, errno.EPERM, os.strerror(errno.EPERM))]
    assert filed(broker, workbook) not in (None, process)
    # The old kernel was not ended, but it is still reaped once it ends.
    broker.call(process.kill)
    wait_reaped(process)


def test_restart_with_an_interpreter_that_cannot_start(broker, stand_ins, workbooks, caplog):
    workbook = workbooks()
    stand_ins.use("serve")
    process = broker.call(broker.manager.spawn_kernel, workbook)
    child = stand_ins.child(stand_ins.record(workbook, process.pid))
    stand_ins.use_missing()

    with caplog.at_level(logging.INFO, logger=QUASTOR_LOGGER):
        result = broker.call(broker.manager.kill_and_restart_kernel, workbook)

    assert result is False
    spawn_error, restart_error = LogWatch(caplog).lines(logging.ERROR)
    assert spawn_error.startswith("Failed to spawn kernel for %s: " % workbook)
    assert restart_error == "Failed to restart kernel for workbook: " + workbook
    assert filed(broker, workbook) is None
    wait_reaped(process)
    wait_ended(child)


@pytest.mark.parametrize(
    "operation, result, warnings",
    [
        ("kill_and_restart_kernel", False, ["No kernel found for workbook: {}"]),
        ("terminate_kernel", None, []),
    ],
)
def test_workbook_without_a_kernel(broker, stand_ins, workbooks, caplog, operation, result, warnings):
    workbook = workbooks()
    stand_ins.use("exit")

    with caplog.at_level(logging.INFO, logger=QUASTOR_LOGGER):
        for _ in range(2):
            assert broker.call(getattr(broker.manager, operation), workbook) is result

    about_workbook = [line for line in LogWatch(caplog).lines() if workbook in line]
    assert about_workbook == [line.format(workbook) for line in warnings] * 2
    assert filed(broker, workbook) is None
    assert not list(stand_ins.folder.glob("*.json"))
