"""Helpers shared by the tests of the outside modules (stand-ins and host)."""

import json
import os
from pathlib import Path

import psutil

from support.waiting import WAIT, wait_until_blocking

# A child program that reports its pid, arguments and environment through a JSON
# file (argv[1], written atomically) and then sleeps until it is stopped.
REPORTING_CHILD = r"""
import json, os, sys, time
report = {"pid": os.getpid(), "argv": sys.argv[1:], "env": dict(os.environ)}
tmp = sys.argv[1] + ".tmp"
with open(tmp, "w") as handle:
    json.dump(report, handle)
os.replace(tmp, sys.argv[1])
time.sleep(600)
"""


def read_report(path: Path, timeout=WAIT) -> dict:
    """Wait for a REPORTING_CHILD's report file and return its content."""
    wait_until_blocking(path.exists, f"report file {path.name}", timeout)
    return json.loads(path.read_text())


def process_reaped(pid) -> bool:
    """True once the process has exited and its parent has collected it (no zombie)."""
    return not psutil.pid_exists(pid)


def process_stopped(pid) -> bool:
    """True once the process no longer runs; a zombie left for its parent counts as stopped."""
    try:
        return psutil.Process(pid).status() == psutil.STATUS_ZOMBIE
    except psutil.NoSuchProcess:
        return True


def kill_quietly(pid) -> None:
    try:
        os.kill(pid, 9)
    except OSError:
        pass
