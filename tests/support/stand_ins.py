"""Kernel processes seen from the test: stand-in interpreters the broker starts instead of the
kernel program, and waits for a process to end or to be reaped."""

from __future__ import annotations

import json
import shlex
import sys
from pathlib import Path
from typing import Dict, List, Optional

import psutil

from .waiting import wait_until_blocking

STAND_IN_PROGRAM = Path(__file__).with_name("stand_in_interpreter.py")


def process_state(pid: int) -> str:
    try:
        return psutil.Process(pid).status()
    except psutil.NoSuchProcess:
        return "gone"


def wait_reaped(handle) -> None:
    """The broker has collected the exit status of a process it started: no zombie is left behind."""
    wait_until_blocking(lambda: handle.returncode is not None,
                        lambda: "the broker to reap PID %d (now %s)" % (handle.pid, process_state(handle.pid)))
    assert process_state(handle.pid) != psutil.STATUS_ZOMBIE


def wait_ended(process: psutil.Process) -> None:
    """A process that a kernel started has ended; reaping it is its own parent's business."""

    def ended() -> bool:
        try:
            return not process.is_running() or process.status() == psutil.STATUS_ZOMBIE
        except psutil.NoSuchProcess:
            return True

    wait_until_blocking(ended, lambda: "PID %d to end (now %s)" % (process.pid, process_state(process.pid)))


def is_alive(process: psutil.Process) -> bool:
    try:
        return process.is_running() and process.status() != psutil.STATUS_ZOMBIE
    except psutil.NoSuchProcess:
        return False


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

        record = wait_until_blocking(written, "the stand-in with PID %d to start" % pid)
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

