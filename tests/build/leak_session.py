"""A whole broker session in one process, for nanobind's leak report at its exit.

Run by test_leaks.py as `python leak_session.py MODE` with VEXOLT_LEAK_CHECK=1:

- "session": imports both modules, serves the broker through the real host,
  connects the IDE client (`tiven.Tiven`), lets an add-in connect (its kernel
  program starts and connects), answers one spreadsheet call, lets the add-in
  leave (its kernel ends), stops the client and the host, and exits normally;
- "failed-set-up": imports the broker module with a package manager that
  cannot be made, so that its set-up fails after the manager exists;
- "leak": imports the broker module and keeps one manager alive for ever, so
  that the report has something to say.

Either prints DONE_LINE on stdout once its work is done; the report, if any,
follows on stderr as the interpreter ends.
"""

from __future__ import annotations

import asyncio
import ctypes
import os
import sys

TESTS_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
if TESTS_DIR not in sys.path:
    sys.path.insert(0, TESTS_DIR)

from support import FakeAddin  # noqa: E402
from support.ids import new_id  # noqa: E402
from support.peers import connected  # noqa: E402
from support.waiting import wait_on_broker  # noqa: E402

DONE_LINE = "leak session done"
# Seconds for the steps that wait on the kernel program.
SLOW = 120.0

CALC = "def double(x):\n    return 2 * x\n"


def fail_the_set_up() -> None:
    from vexolt_master.business_layer import packages

    def refuse(self, *args, **kwargs):
        raise RuntimeError("no package manager in this run")

    packages.PackageManager.__init__ = refuse
    try:
        from vexolt_master.business_layer import quastor  # noqa: F401
    except RuntimeError as error:
        assert str(error) == "no package manager in this run", error
    else:
        raise AssertionError("the broker's set-up did not fail")


def keep_one_manager_for_ever() -> None:
    from vexolt_master.business_layer import quastor

    ctypes.pythonapi.Py_IncRef(ctypes.py_object(quastor.ConnectionManager()))


async def addin_with_a_call(broker, workbook: str) -> None:
    manager = broker.manager
    addin = FakeAddin(broker.base_url, workbook, name="Leaks.xlsx", modules={"calc": CALC},
                      functions=[{"module": "calc", "function": "double", "excel_name": "DOUBLE"}])
    async with connected(addin):
        process = await wait_on_broker(broker, lambda: manager.kernel_processes.get(workbook), "the kernel to start")
        await wait_on_broker(broker, lambda: manager.get_connection("kernel", workbook), "the kernel to connect", SLOW)
        await addin.send({"type": "function_execution", "module_name": "calc", "function_name": "double",
                          "args": [21], "request_id": "leak-call"})
        result = await addin.wait_for("function_execution_result",
                                      lambda m: m.get("request_id") == "leak-call", timeout=SLOW)
        assert result["result"] == 42, result
    await wait_on_broker(broker, lambda: manager.get_connection("kernel", workbook) is None,
                         "the ended kernel's connection to leave", SLOW)
    await asyncio.get_running_loop().run_in_executor(None, process.wait, SLOW)


def serve_a_session() -> None:
    from PySide6.QtWidgets import QApplication

    from support.broker_server import BrokerServer
    from support.ide.qt_wait import flush_qt_calls, wait_until
    from support.ide.recording_window import RecordingWindow
    from vexolt_master.business_layer import quastor  # noqa: F401 - served below
    from vexolt_master.ide.gui import tiven

    app = QApplication([])
    broker = BrokerServer().start()
    window = RecordingWindow()
    client = tiven.Tiven(window, "127.0.0.1", broker.port)

    def ide_registered() -> bool:
        return "main_ide" in broker.call(lambda: list(broker.manager.active_connections["ide"]))

    try:
        client.start()
        wait_until(lambda: client.connected, what="the IDE client to connect")
        wait_until(ide_registered, what="the broker to register the IDE")
        asyncio.run(addin_with_a_call(broker, new_id("leaks")))
        client.stop()
        wait_until(lambda: not ide_registered(), what="the broker to forget the IDE")
    finally:
        client.stop()
        broker.stop()
    flush_qt_calls()
    window.deleteLater()
    flush_qt_calls()
    del client, window, app


def main() -> None:
    mode = sys.argv[1]
    if mode == "session":
        serve_a_session()
    elif mode == "failed-set-up":
        fail_the_set_up()
    elif mode == "leak":
        keep_one_manager_for_ever()
    else:
        raise SystemExit("unknown mode %r" % mode)
    print(DONE_LINE, flush=True)


if __name__ == "__main__":
    main()
