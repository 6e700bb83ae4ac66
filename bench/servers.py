"""Starting the broker's host and the baseline relay as child processes for the benchmarks."""

from __future__ import annotations

import os
import socket
import subprocess
import sys
import time
from contextlib import contextmanager

import psutil

HERE = os.path.dirname(os.path.abspath(__file__))


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port: int, timeout: float = 60.0) -> None:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return
        time.sleep(0.05)
    raise RuntimeError("server on port %d did not start" % port)


@contextmanager
def server(kind: str, *extra_args: str, stderr=None):
    """Yields (port, psutil.Process) of a running server: kind is "broker" or "baseline"
    (whose optional `extra_args` follow the port on its command line). `stderr`, a file,
    gets the server's log (warnings and above); by default it is discarded."""
    port = free_port()
    env = dict(os.environ, VEXOLT_LOG_LEVEL="WARNING", VEXOLT_INSPECTOR_COMMAND="")
    if kind == "broker":
        command = [sys.executable, "-m", "vexolt_master.server", "--port", str(port)]
    else:
        command = [sys.executable, os.path.join(HERE, "baseline_relay_app.py"), str(port), *extra_args]
    process = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL if stderr is None else stderr)
    try:
        wait_listening(port)
        yield port, psutil.Process(process.pid)
    finally:
        process.terminate()
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
