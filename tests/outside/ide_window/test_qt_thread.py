"""run_in_qt_thread: runs on the GUI thread, in order, never raising into Qt."""
from __future__ import annotations

import logging
import os
import subprocess
import sys
import textwrap
import threading
from pathlib import Path

from PySide6.QtCore import QThread

from support.ide.qt_wait import flush_qt_calls, wait_until
from vexolt_master.ide.gui import qt_thread
from vexolt_master.ide.gui.qt_thread import run_in_qt_thread

PYTHON_DIR = Path(__file__).resolve().parents[3] / "python"


class Target:
    """Records, for every call, the value passed and the thread it ran on."""

    def __init__(self) -> None:
        self.runs = []

    @run_in_qt_thread
    def note(self, value, *, tag=None):
        self.runs.append((value, tag, threading.get_ident(), QThread.currentThread()))
        return "ignored result"

    @run_in_qt_thread
    def fail(self, text):
        raise ValueError(text)


def call_from_worker(func, *args, **kwargs):
    """Call func on a fresh worker thread; return what the call returned."""
    returned = []
    worker = threading.Thread(target=lambda: returned.append(func(*args, **kwargs)))
    worker.start()
    worker.join(timeout=30)
    assert not worker.is_alive()
    return returned[0]


def test_call_from_worker_runs_later_on_gui_thread(qapp):
    target = Target()
    message = {"type": "stdout"}

    assert call_from_worker(target.note, message, tag="t") is None
    assert target.runs == [], "the worker must not run the function itself"

    wait_until(lambda: target.runs, what="the posted call")
    value, tag, ident, qthread = target.runs[0]
    assert value is message and tag == "t"
    assert ident == threading.main_thread().ident
    assert qthread is qapp.thread()


def test_invoker_first_made_on_a_worker_still_runs_on_gui_thread(qapp, monkeypatch):
    monkeypatch.setattr(qt_thread, "_invoker", None)
    monkeypatch.setattr(qt_thread, "_invoker_app", None)
    target = Target()

    call_from_worker(target.note, 1)

    wait_until(lambda: target.runs, what="the posted call")
    assert target.runs[0][2] == threading.main_thread().ident


def test_calls_from_one_thread_keep_their_order(qapp):
    target = Target()
    count = 300

    def post_sequence(tag):
        for index in range(count):
            target.note(index, tag=tag)

    workers = [threading.Thread(target=post_sequence, args=(tag,)) for tag in ("a", "b")]
    for worker in workers:
        worker.start()
    post_sequence("gui")
    for worker in workers:
        worker.join(timeout=30)

    wait_until(lambda: len(target.runs) == 3 * count, what="all posted calls")
    for tag in ("a", "b", "gui"):
        assert [value for value, t, _, _ in target.runs if t == tag] == list(range(count))


def test_call_on_gui_thread_is_queued_not_run_directly(qapp):
    target = Target()

    assert target.note("x") is None
    assert target.runs == []

    flush_qt_calls()
    assert [run[0] for run in target.runs] == ["x"]


def test_wrapping_a_bound_method_at_run_time(qapp):
    seen = []

    class Plain:
        def remember(self, value):
            seen.append((value, threading.get_ident()))

    wrapped = run_in_qt_thread(Plain().remember)
    call_from_worker(wrapped, 42)

    wait_until(lambda: seen, what="the wrapped bound method")
    assert seen == [(42, threading.main_thread().ident)]


def test_exception_is_logged_and_later_calls_still_run(qapp, caplog):
    target = Target()
    caplog.set_level(logging.ERROR, logger=qt_thread.logger.name)

    assert call_from_worker(target.fail, "boom") is None
    call_from_worker(target.note, "after")

    wait_until(lambda: target.runs, what="the call after the failing one")
    errors = [r for r in caplog.records if r.levelno == logging.ERROR]
    assert len(errors) == 1
    assert "Target.fail" in errors[0].getMessage()
    assert errors[0].exc_info[0] is ValueError and "boom" in str(errors[0].exc_info[1])


def test_without_application_the_call_runs_directly(tmp_path):
    script = textwrap.dedent(
        """
        import logging, threading
        from vexolt_master.ide.gui.qt_thread import run_in_qt_thread
        logging.basicConfig(level=logging.ERROR)
        runs = []

        @run_in_qt_thread
        def note(value):
            runs.append((value, threading.get_ident()))

        @run_in_qt_thread
        def fail():
            raise RuntimeError("no app failure")

        assert note(7) is None
        assert runs == [(7, threading.get_ident())], runs
        assert fail() is None
        print("OK")
        """
    )
    env = dict(os.environ, PYTHONPATH=str(PYTHON_DIR), QT_QPA_PLATFORM="offscreen")
    result = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "OK"
    assert "RuntimeError: no app failure" in result.stderr
