"""Stands in for the interpreter that the broker starts a kernel with.

Run through a small executable wrapper (see `stand_ins.StandIns`) as
``<python> stand_in_interpreter.py <mode> <record folder> <the broker's arguments...>``.
It writes what it was started with to ``<record folder>/<workbook id>.json``
(atomically), then acts by mode:

- "serve": starts a child process of its own and waits until it is ended;
- "stubborn": the same, but it and its child ignore SIGTERM;
- "exit": exits at once, like a kernel that ends by itself.

Only the standard library is used, so any Python runs it.
"""

import json
import os
import signal
import subprocess
import sys
import time

CHILD_READY_TIMEOUT = 30.0
EXIT_STATUS = 3

CHILD_CODE = (
    "import signal, sys, time\n"
    "if sys.argv[1] == 'stubborn':\n"
    "    signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
    "open(sys.argv[2], 'w').close()\n"
    "while True:\n"
    "    time.sleep(60)\n"
)


def start_child(mode: str, ready_path: str) -> int:
    """Start the child and wait until it has set up its signal handling."""
    child = subprocess.Popen([sys.executable, "-c", CHILD_CODE, mode, ready_path])
    deadline = time.monotonic() + CHILD_READY_TIMEOUT
    while not os.path.exists(ready_path):
        if child.poll() is not None or time.monotonic() > deadline:
            raise SystemExit("stand-in: the child process did not start")
        time.sleep(0.01)
    return child.pid


def write_record(folder: str, workbook_id: str, record: dict) -> None:
    path = os.path.join(folder, workbook_id + ".json")
    with open(path + ".tmp", "w") as out:
        json.dump(record, out)
    os.replace(path + ".tmp", path)


def main() -> int:
    mode, folder, args = sys.argv[1], sys.argv[2], sys.argv[3:]
    workbook_id = args[2] if len(args) > 2 else "unknown"
    if mode == "stubborn":
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    record = {"args": args, "pid": os.getpid(), "group": os.getpgrp(), "child": None}
    if mode in ("serve", "stubborn"):
        record["child"] = start_child(mode, os.path.join(folder, "%s.%d.child-ready" % (workbook_id, os.getpid())))
    write_record(folder, workbook_id, record)
    if mode == "exit":
        return EXIT_STATUS
    while True:
        time.sleep(60)


if __name__ == "__main__":
    sys.exit(main())
