import json
import logging
import signal
import sys

import pytest

from support.waiting import wait_until_blocking
from vexolt_master.business_layer import inspector_launcher

from .outside_helpers import (
    REPORTING_CHILD,
    kill_quietly,
    process_reaped,
    process_stopped,
    read_report,
)


@pytest.fixture(autouse=True)
def clean_launcher(monkeypatch):
    monkeypatch.delenv("VEXOLT_INSPECTOR_COMMAND", raising=False)
    yield
    inspector_launcher.terminate_inspector()


def configure(monkeypatch, command):
    monkeypatch.setenv("VEXOLT_INSPECTOR_COMMAND", json.dumps(command))


def test_launch_appends_the_port_and_terminate_reaps(monkeypatch, tmp_path):
    report_path = tmp_path / "inspector.json"
    configure(monkeypatch, [sys.executable, "-c", REPORTING_CHILD, str(report_path)])

    assert inspector_launcher.launch_inspector(8765) is True
    report = read_report(report_path)
    assert report["argv"] == [str(report_path), "8765"]
    assert inspector_launcher.is_inspector_running() is True

    inspector_launcher.terminate_inspector()
    assert inspector_launcher.is_inspector_running() is False
    wait_until_blocking(lambda: process_reaped(report["pid"]), "inspector to be reaped")


def test_second_launch_keeps_the_running_inspector(monkeypatch, tmp_path):
    report_path = tmp_path / "inspector.json"
    configure(monkeypatch, [sys.executable, "-c", REPORTING_CHILD, str(report_path)])
    assert inspector_launcher.launch_inspector(8765) is True
    pid = read_report(report_path)["pid"]
    report_path.unlink()

    assert inspector_launcher.launch_inspector(9999) is True
    assert inspector_launcher._process.pid == pid
    assert not report_path.exists()


def test_not_configured_logs_and_returns_false(caplog):
    with caplog.at_level(logging.INFO):
        assert inspector_launcher.launch_inspector(8000) is False
    assert "No inspector configured" in caplog.text
    assert inspector_launcher.is_inspector_running() is False


def test_terminate_without_inspector_does_nothing():
    inspector_launcher.terminate_inspector()
    assert inspector_launcher.is_inspector_running() is False


def test_inspector_ignoring_sigterm_is_killed_after_the_grace(monkeypatch, tmp_path):
    report_path = tmp_path / "inspector.json"
    stubborn = "import signal; signal.signal(signal.SIGTERM, signal.SIG_IGN)\n" + REPORTING_CHILD
    configure(monkeypatch, [sys.executable, "-c", stubborn, str(report_path)])
    monkeypatch.setattr(inspector_launcher, "STOP_GRACE_SECONDS", 0.5)
    assert inspector_launcher.launch_inspector(8000) is True
    read_report(report_path)
    process = inspector_launcher._process

    inspector_launcher.terminate_inspector()

    assert process.returncode == -signal.SIGKILL
    wait_until_blocking(lambda: process_reaped(process.pid), "killed inspector to be reaped")


def test_terminate_also_ends_processes_the_inspector_started(monkeypatch, tmp_path):
    report_path = tmp_path / "grandchild.json"
    spawner = (
        "import subprocess, sys, time\n"
        "subprocess.Popen([sys.executable, '-c', sys.argv[1], sys.argv[2]])\n"
        "time.sleep(600)\n"
    )
    configure(monkeypatch, [sys.executable, "-c", spawner, REPORTING_CHILD, str(report_path)])
    assert inspector_launcher.launch_inspector(8000) is True
    grandchild_pid = read_report(report_path)["pid"]
    try:
        inspector_launcher.terminate_inspector()
        wait_until_blocking(lambda: process_stopped(grandchild_pid), "the inspector's own child to end")
    finally:
        kill_quietly(grandchild_pid)


def test_program_that_exits_at_once_is_a_failed_launch(monkeypatch, caplog):
    configure(monkeypatch, [sys.executable, "-c", "import sys; sys.exit(4)"])
    monkeypatch.setattr(inspector_launcher, "STARTUP_GRACE_SECONDS", 30.0)
    with caplog.at_level(logging.ERROR):
        assert inspector_launcher.launch_inspector(8000) is False
    assert "exited at once with code 4" in caplog.text
    assert inspector_launcher.is_inspector_running() is False


@pytest.mark.parametrize(
    "raw, expected_log",
    [
        ("inspector --serve", "VEXOLT_INSPECTOR_COMMAND is not valid JSON"),
        ('"inspector"', "VEXOLT_INSPECTOR_COMMAND must be a non-empty JSON list"),
        ('["/no/such/inspector-program"]', "Cannot launch the inspector program"),
    ],
)
def test_bad_configuration_is_reported(monkeypatch, caplog, raw, expected_log):
    monkeypatch.setenv("VEXOLT_INSPECTOR_COMMAND", raw)
    with caplog.at_level(logging.ERROR):
        assert inspector_launcher.launch_inspector(8000) is False
    assert expected_log in caplog.text


@pytest.mark.parametrize("port", [0, -1, 70000, "8000", None, True, 80.5])
def test_invalid_port_is_refused(monkeypatch, tmp_path, port, caplog):
    report_path = tmp_path / "inspector.json"
    configure(monkeypatch, [sys.executable, "-c", REPORTING_CHILD, str(report_path)])
    with caplog.at_level(logging.WARNING):
        assert inspector_launcher.launch_inspector(port) is False
    assert "invalid port" in caplog.text
    assert inspector_launcher.is_inspector_running() is False
