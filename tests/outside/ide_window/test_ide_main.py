"""Start-up of the IDE: with and without the connection client, and its log on the terminal."""
from __future__ import annotations

import logging
import os
import re
import subprocess
import sys
import types
from pathlib import Path

from support.host_process import HostProcess
from vexolt_master.ide import __main__ as ide_main
from vexolt_master.ide.gui.main_window import MainWindow

from ..outside_helpers import output_to_end

PYTHON_DIR = Path(__file__).resolve().parents[3] / "python"
CLIENT_MODULE = "vexolt_master.ide.gui.tiven"
CONNECTED_LINE = "[Tiven] Connected to Business Layer"
# `python -m vexolt_master.ide ...`, as a script that HostProcess can run.
IDE_COMMAND_LINE = "import runpy\nrunpy.run_module('vexolt_master.ide', run_name='__main__', alter_sys=True)\n"


def test_without_client_module_the_window_runs_unconnected(qapp, monkeypatch, caplog):
    monkeypatch.setitem(sys.modules, CLIENT_MODULE, None)  # makes the import fail
    import vexolt_master.ide.gui as gui_package
    # The package keeps a module imported earlier in the session as its attribute, which the import would find.
    monkeypatch.delattr(gui_package, "tiven", raising=False)
    window = MainWindow()
    caplog.set_level(logging.WARNING)

    assert ide_main.create_client(window, "localhost", 8000) is None

    assert any("running without a connection" in r.getMessage() for r in caplog.records)
    window.deleteLater()


def test_client_is_built_with_window_host_and_port(qapp, monkeypatch):
    built = []

    class FakeTiven:
        def __init__(self, main_window, host, port):
            built.append((main_window, host, port))

    fake_module = types.ModuleType(CLIENT_MODULE)
    fake_module.Tiven = FakeTiven
    monkeypatch.setitem(sys.modules, CLIENT_MODULE, fake_module)
    import vexolt_master.ide.gui as gui_package
    monkeypatch.setattr(gui_package, "tiven", fake_module, raising=False)
    window = MainWindow()

    client = ide_main.create_client(window, "broker.local", 8123)

    assert isinstance(client, FakeTiven)
    assert built == [(window, "broker.local", 8123)]
    window.deleteLater()


def test_command_line_help():
    env = dict(os.environ, PYTHONPATH=str(PYTHON_DIR), QT_QPA_PLATFORM="offscreen")
    result = subprocess.run(
        [sys.executable, "-m", "vexolt_master.ide", "--help"], env=env, capture_output=True, text=True, timeout=120
    )
    assert result.returncode == 0, result.stderr
    assert "--port" in result.stdout


def test_connected_to_a_running_host_the_ide_prints_each_log_line_once(tmp_path):
    # The IDE sets logging up and so does the connection client's logger; only one of them may reach the terminal.
    host = HostProcess(["--host", "127.0.0.1", "--port", "0"], home=tmp_path)
    ide = None
    try:
        port = host.serving_port()
        runner = tmp_path / "ide_command_line.py"
        runner.write_text(IDE_COMMAND_LINE)
        ide = HostProcess(["--host", "127.0.0.1", "--port", str(port)], home=tmp_path, runner=runner,
                          env={"QT_QPA_PLATFORM": "offscreen"})
        ide.wait_for_line(re.escape(CONNECTED_LINE))
    finally:
        if ide is not None:
            ide.stop()
        host.stop()

    output = output_to_end(ide)
    assert output.count(CONNECTED_LINE) == 1, output
