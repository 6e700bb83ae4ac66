"""Runs the code-inspection service next to the broker.

The service program is an argument list taken from the environment variable
VEXOLT_INSPECTOR_COMMAND (a JSON list); the broker's port is appended as its
last argument so that the service knows where to connect.  Without that
variable no inspector is run.
"""

from __future__ import annotations

import subprocess
import threading
from typing import Optional

from vexolt_master.business_layer import child_process
from vexolt_master.logging_config import get_logger

logger = get_logger(__name__)

INSPECTOR_COMMAND_ENV_VAR = "VEXOLT_INSPECTOR_COMMAND"

# A program that dies within this time after its start counts as a failed launch.
STARTUP_GRACE_SECONDS = 0.2
# How long the service gets to end after SIGTERM before it is killed.
STOP_GRACE_SECONDS = 5.0

_process: Optional[subprocess.Popen] = None
_lock = threading.Lock()


def launch_inspector(port: int) -> bool:
    """Start the inspector for the broker on `port`; True when it runs."""
    global _process
    if isinstance(port, bool) or not isinstance(port, int) or not 0 < port < 65536:
        logger.warning("Inspector not launched: invalid port %r", port)
        return False
    with _lock:
        if child_process.is_alive(_process):
            logger.info("Inspector already running (pid %s)", _process.pid)
            return True
        try:
            command = child_process.read_command_from_env(INSPECTOR_COMMAND_ENV_VAR)
        except child_process.CommandConfigError as exc:
            logger.error("Cannot launch the inspector: %s", exc)
            return False
        if command is None:
            logger.info("No inspector configured (%s is not set)", INSPECTOR_COMMAND_ENV_VAR)
            return False
        try:
            process = child_process.start_child(command + [str(port)])
        except OSError as exc:
            logger.error("Cannot launch the inspector program %s: %s", command[0], exc)
            return False
        exit_code = child_process.exit_code_within(process, STARTUP_GRACE_SECONDS)
        if exit_code is not None:
            logger.error("The inspector program %s exited at once with code %s", command[0], exit_code)
            return False
        _process = process
        logger.info("Inspector launched (pid %s) for port %s", process.pid, port)
        return True


def terminate_inspector() -> None:
    """Stop the inspector if it runs: SIGTERM, then a kill after a bounded wait."""
    global _process
    with _lock:
        process, _process = _process, None
        if process is None:
            return
        if process.poll() is None:
            logger.info("Terminating inspector (pid %s)", process.pid)
        child_process.stop_child(process, STOP_GRACE_SECONDS)


def is_inspector_running() -> bool:
    return child_process.is_alive(_process)
