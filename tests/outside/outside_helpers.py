"""Helpers shared by the tests of the outside modules (stand-ins and host)."""

import json
import os
import queue
from pathlib import Path

import psutil

from support.waiting import POLL, WAIT, Deadline, wait_until_blocking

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


def output_to_end(process, timeout=WAIT) -> str:
    """Everything a `support.host_process.HostProcess` printed, read up to the end of its output.

    Call it once the program has ended (or been stopped): the end of its output
    then comes as soon as the reader has caught up.
    """
    deadline = Deadline(lambda: "the end of the output; printed so far:\n" + "".join(process.seen), timeout)
    while True:
        try:
            line = process.lines.get(timeout=POLL)
        except queue.Empty:
            deadline.check()
            continue
        if line is None:
            return "".join(process.seen)
        process.seen.append(line)
