import json
import logging
import sys

import psutil
import pytest

from support.waiting import wait_until_blocking
from vexolt_master.business_layer.ide_manager import IDEProcessManager

from .outside_helpers import REPORTING_CHILD, process_reaped, read_report

TOKEN = "s3cr3t-T0ken-4f1c9a"


@pytest.fixture
def make_manager(monkeypatch):
    """Build managers whose IDE program is given as an argument list; stops them afterwards."""
    managers = []

    def make(command, **overrides):
        monkeypatch.setenv("VEXOLT_IDE_COMMAND", json.dumps(command))
        ide = IDEProcessManager(server_port=8123, watchdog_port=8124, auth_token=TOKEN, docs_port=8125)
        for name, value in overrides.items():
            setattr(ide, name, value)
        managers.append(ide)
        return ide

    yield make
    for ide in managers:
        ide.stop()


def reporting_command(report_path):
    return [sys.executable, "-c", REPORTING_CHILD, str(report_path)]


def test_starts_the_program_with_token_and_ports_in_its_environment_only(make_manager, tmp_path, caplog):
    caplog.set_level(logging.DEBUG)
    report_path = tmp_path / "ide.json"
    ide = make_manager(reporting_command(report_path))

    assert ide.ensure_running() is True
    report = read_report(report_path)

    assert report["env"]["VEXOLT_IDE_AUTH_TOKEN"] == TOKEN
    assert report["env"]["VEXOLT_SERVER_PORT"] == "8123"
    assert report["env"]["VEXOLT_WATCHDOG_PORT"] == "8124"
    assert report["env"]["VEXOLT_DOCS_PORT"] == "8125"
    cmdline = psutil.Process(report["pid"]).cmdline()
    assert not any(TOKEN in arg for arg in cmdline)
    assert TOKEN not in caplog.text
    assert TOKEN not in repr(ide)


def test_ensure_running_keeps_a_running_ide(make_manager, tmp_path):
    report_path = tmp_path / "ide.json"
    ide = make_manager(reporting_command(report_path))
    assert ide.ensure_running() is True
    first_pid = read_report(report_path)["pid"]
    report_path.unlink()

    assert ide.ensure_running() is True
    assert ide._process.pid == first_pid
    assert not report_path.exists()


def test_kill_and_restart_replaces_the_process(make_manager, tmp_path):
    report_path = tmp_path / "ide.json"
    ide = make_manager(reporting_command(report_path))
    assert ide.ensure_running() is True
    old_pid = read_report(report_path)["pid"]
    report_path.unlink()

    assert ide.kill_and_restart() is True

    new_pid = read_report(report_path)["pid"]
    assert new_pid != old_pid
    wait_until_blocking(lambda: process_reaped(old_pid), "old IDE process to be reaped")


def test_kill_and_restart_starts_an_ide_when_none_runs(make_manager, tmp_path):
    report_path = tmp_path / "ide.json"
    ide = make_manager(reporting_command(report_path))
    assert ide.kill_and_restart() is True
    assert read_report(report_path)["env"]["VEXOLT_IDE_AUTH_TOKEN"] == TOKEN


def test_an_ide_that_exits_later_is_reaped_and_started_again(make_manager, tmp_path):
    gate = tmp_path / "gate"
    program = (
        "import os, sys, time\n"
        "while not os.path.exists(sys.argv[1]): time.sleep(0.02)\n"
    )
    ide = make_manager([sys.executable, "-c", program, str(gate)])
    assert ide.ensure_running() is True
    pid = ide._process.pid

    gate.touch()
    # Nobody calls the manager here: the process must still not linger as a zombie.
    wait_until_blocking(lambda: process_reaped(pid), "exited IDE to be reaped")
    gate.unlink()
    assert ide.ensure_running() is True
    assert ide._process.pid != pid


def test_program_that_exits_at_once_is_a_failed_start(make_manager, caplog):
    caplog.set_level(logging.DEBUG)
    # The generous grace only bounds the wait; the child's exit ends it at once.
    ide = make_manager([sys.executable, "-c", "import sys; sys.exit(3)"], startup_grace_seconds=30.0)
    assert ide.ensure_running() is False
    assert "exited at once with code 3" in caplog.text
    assert TOKEN not in caplog.text
    assert not ide.is_running()


def test_program_that_cannot_start_is_a_failed_start(make_manager, tmp_path, caplog):
    ide = make_manager([str(tmp_path / "no-such-program")])
    with caplog.at_level(logging.ERROR):
        assert ide.ensure_running() is False
    assert "Cannot start the IDE program" in caplog.text
    assert TOKEN not in caplog.text


@pytest.mark.parametrize(
    "raw",
    ["python -m ide", "[]", '{"cmd": "x"}', '["ok", 3]', '[""]', "[1"],
    ids=["shell-string", "empty-list", "object", "non-text", "empty-arg", "broken-json"],
)
def test_invalid_command_setting_is_refused(monkeypatch, raw, caplog):
    monkeypatch.setenv("VEXOLT_IDE_COMMAND", raw)
    ide = IDEProcessManager(server_port=1, watchdog_port=2, auth_token=TOKEN, docs_port=3)
    with caplog.at_level(logging.ERROR):
        assert ide.ensure_running() is False
    assert "VEXOLT_IDE_COMMAND" in caplog.text
    assert TOKEN not in caplog.text


def test_keyword_construction_matches_the_broker_call():
    ide = IDEProcessManager(server_port=8000, watchdog_port=8001, auth_token="t", docs_port=8002)
    assert (ide.server_port, ide.watchdog_port, ide.docs_port) == (8000, 8001, 8002)
    assert ide.is_running() is False
