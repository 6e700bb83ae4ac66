"""Waiting for process states, stand-in interpreters and log lines for the kernel process tests."""

from __future__ import annotations

import json
import logging
import shlex
import sys
import time
import uuid
from pathlib import Path
from typing import Callable, Dict, List, Optional, Union

import psutil

QUASTOR_LOGGER = "vexolt_master.business_layer.quastor"

# Seconds any wait lasts at most: generous, since CI machines are small and busy.
WAIT = 30.0

STAND_IN_PROGRAM = Path(__file__).with_name("stand_in_interpreter.py")


def new_id(prefix: str = "wb") -> str:
    return "%s-%s" % (prefix, uuid.uuid4().hex[:12])


def wait_until(probe: Callable[[], object], what: Union[str, Callable[[], str]], timeout: float = WAIT):
    """Poll `probe` until it gives a true value and return that value; fail after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        result = probe()
        if result:
            return result
        if time.monotonic() > deadline:
            text = what() if callable(what) else what
            raise AssertionError("gave up after %.0f s waiting for %s" % (timeout, text))
        time.sleep(0.02)


def process_state(pid: int) -> str:
    try:
        return psutil.Process(pid).status()
    except psutil.NoSuchProcess:
        return "gone"


def wait_reaped(handle) -> None:
    """The broker has collected the exit status of a process it started: no zombie is left behind."""
    wait_until(lambda: handle.returncode is not None,
               lambda: "the broker to reap PID %d (now %s)" % (handle.pid, process_state(handle.pid)))
    assert process_state(handle.pid) != psutil.STATUS_ZOMBIE


def wait_ended(process: psutil.Process) -> None:
    """A process that a kernel started has ended; reaping it is its own parent's business."""

    def ended() -> bool:
        try:
            return not process.is_running() or process.status() == psutil.STATUS_ZOMBIE
        except psutil.NoSuchProcess:
            return True

    wait_until(ended, lambda: "PID %d to end (now %s)" % (process.pid, process_state(process.pid)))


def is_alive(process: psutil.Process) -> bool:
    try:
        return process.is_running() and process.status() != psutil.STATUS_ZOMBIE
    except psutil.NoSuchProcess:
        return False


def log_lines(caplog, level: Optional[int] = None) -> List[str]:
    """The broker's log lines captured so far, of one level or of all."""
    return [record.getMessage() for record in caplog.records
            if record.name == QUASTOR_LOGGER and (level is None or record.levelno == level)]


class StandIns:
    """Executables that stand in for the broker's interpreter (see stand_in_interpreter.py).

    `use(mode)` makes the broker start the stand-in of that mode at its next spawns;
    `record(workbook_id, pid)` waits for what that process recorded. Every process seen
    in a record is killed at clean-up if it still runs.
    """

    def __init__(self, folder: Path, monkeypatch) -> None:
        self.folder = folder
        self._monkeypatch = monkeypatch
        self._seen: List[psutil.Process] = []

    def use(self, mode: str) -> str:
        wrapper = self.folder / ("python-%s" % mode)
        if not wrapper.exists():
            command = [sys.executable, str(STAND_IN_PROGRAM), mode, str(self.folder)]
            wrapper.write_text("#!/bin/sh\nexec %s \"$@\"\n" % " ".join(shlex.quote(part) for part in command))
            wrapper.chmod(0o755)
        self._monkeypatch.setattr(sys, "executable", str(wrapper))
        return str(wrapper)

    def use_missing(self) -> str:
        """An interpreter path that cannot be run."""
        missing = str(self.folder / "no-such-python")
        self._monkeypatch.setattr(sys, "executable", missing)
        return missing

    def record(self, workbook_id: str, pid: int) -> Dict[str, object]:
        path = self.folder / ("%s.json" % workbook_id)

        def written() -> Optional[dict]:
            if not path.exists():
                return None
            record = json.loads(path.read_text())
            return record if record["pid"] == pid else None

        record = wait_until(written, "the stand-in with PID %d to start" % pid)
        for seen in (record["pid"], record["child"]):
            if seen is not None:
                try:
                    self._seen.append(psutil.Process(seen))
                except psutil.NoSuchProcess:
                    pass
        return record

    def child(self, record: Dict[str, object]) -> psutil.Process:
        return next(process for process in self._seen if process.pid == record["child"])

    def cleanup(self) -> None:
        for process in self._seen:
            try:
                if process.is_running():
                    process.kill()
            except psutil.NoSuchProcess:
                pass


def capture_broker_log(caplog):
    """Capture the broker's lines from INFO up (a context manager)."""
    return caplog.at_level(logging.INFO, logger=QUASTOR_LOGGER)
