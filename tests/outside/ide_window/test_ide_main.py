"""Start-up of the IDE: with and without the connection client."""
from __future__ import annotations

import logging
import os
import subprocess
import sys
import types
from pathlib import Path

from vexolt_master.ide import __main__ as ide_main
from vexolt_master.ide.gui.main_window import MainWindow

PYTHON_DIR = Path(__file__).resolve().parents[3] / "python"
CLIENT_MODULE = "vexolt_master.ide.gui.tiven"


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
