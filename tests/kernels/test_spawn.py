"""Starting kernels: the command line, the port read at each start, and the refusals."""

from __future__ import annotations

import logging

import psutil
import pytest

from support.log_watch import LogWatch, QUASTOR_LOGGER
from support.stand_ins import is_alive, wait_reaped

PROGRAM = ["-m", "vexolt_master.python_server"]


@pytest.mark.parametrize(
    "stored_args, expected_json",
    [
        (None, "{}"),
        ({"platform": "win32"}, '{"platform": "win32"}'),
        # Stored order kept, the host's default separators, non-ASCII written as escapes.
        ({"name": "Bücher.xlsx", "platform": "win32"}, '{"name": "B\\u00fccher.xlsx", "platform": "win32"}'),
    ],
)
def test_command_line_carries_workbook_port_and_connection_arguments(
        broker, stand_ins, workbooks, caplog, stored_args, expected_json):
    workbook = workbooks()
    stand_ins.use("exit")
    if stored_args is not None:
        broker.call(broker.manager.client_args.__setitem__, workbook, stored_args)

    with caplog.at_level(logging.INFO, logger=QUASTOR_LOGGER):
        process = broker.call(broker.manager.spawn_kernel, workbook)
    record = stand_ins.record(workbook, process.pid)

    assert record["args"] == PROGRAM + [workbook, str(broker.port), expected_json]
    assert broker.call(broker.manager.kernel_processes.get, workbook) is process
    assert "Spawned kernel for workbook: " + workbook in LogWatch(caplog).lines(logging.INFO)
    wait_reaped(process)


def test_set_port_takes_effect_at_the_next_spawn(broker, stand_ins, workbooks, restore_port):
    before, after = workbooks(), workbooks()
    stand_ins.use("serve")

    broker.call(broker.quastor.set_port, 8123)
    first = broker.call(broker.manager.spawn_kernel, before)
    broker.call(broker.quastor.set_port, 9345)
    second = broker.call(broker.manager.spawn_kernel, after)

    assert stand_ins.record(before, first.pid)["args"][3] == "8123"
    assert stand_ins.record(after, second.pid)["args"][3] == "9345"


@pytest.mark.parametrize(
    "workbook_id, error_text",
    [
        ("", "Client ID cannot be empty"),
        ("book.xlsx", "Client ID contains invalid characters"),
        ("wb 1", "Client ID contains invalid characters"),
    ],
)
def test_invalid_workbook_id_starts_nothing(broker, stand_ins, caplog, workbook_id, error_text):
    stand_ins.use("exit")
    before = broker.call(lambda: dict(broker.manager.kernel_processes))

    with caplog.at_level(logging.INFO, logger=QUASTOR_LOGGER):
        result = broker.call(broker.manager.spawn_kernel, workbook_id)

    assert result is None
    assert LogWatch(caplog).lines(logging.ERROR) == ["Invalid workbook_id: " + error_text]
    assert broker.call(lambda: dict(broker.manager.kernel_processes)) == before
    assert not list(stand_ins.folder.glob("*.json"))


def test_interpreter_that_cannot_start_keeps_the_earlier_kernel(broker, stand_ins, workbooks, caplog):
    workbook = workbooks()
    stand_ins.use("serve")
    earlier = broker.call(broker.manager.spawn_kernel, workbook)
    stand_ins.record(workbook, earlier.pid)
    missing = stand_ins.use_missing()

    with caplog.at_level(logging.INFO, logger=QUASTOR_LOGGER):
        result = broker.call(broker.manager.spawn_kernel, workbook)

    assert result is None
    [line] = LogWatch(caplog).lines(logging.ERROR)
    assert line.startswith("Failed to spawn kernel for %s: " % workbook)
    assert missing in line
    assert broker.call(broker.manager.kernel_processes.get, workbook) is earlier
    # A failed start leaves the running kernel alone.
    assert earlier.returncode is None and is_alive(psutil.Process(earlier.pid))


@pytest.mark.parametrize("operation", ["spawn_kernel", "terminate_kernel", "kill_and_restart_kernel"])
@pytest.mark.parametrize("value, given", [(5, "int"), (None, "None"), (b"wb1", "bytes")])
def test_workbook_id_must_be_text(broker, operation, value, given):
    with pytest.raises(TypeError) as refused:
        broker.call(getattr(broker.manager, operation), value)
    assert str(refused.value) == "%s() argument 'workbook_id' must be str, not %s" % (operation, given)
