"""Starts and restarts the IDE program on behalf of the broker.

The program is an argument list taken from the environment variable
VEXOLT_IDE_COMMAND (a JSON list), by default this interpreter running the
`vexolt_master.ide` module.  The ports and the auth token reach the IDE
through its environment only: the token is never put on the command line,
where any local user could read it, and never logged.
"""

from __future__ import annotations

import os
import subprocess
import sys
import threading
from typing import Dict, List, Optional

from vexolt_master.business_layer import child_process
from vexolt_master.logging_config import get_logger

logger = get_logger(__name__)

IDE_COMMAND_ENV_VAR = "VEXOLT_IDE_COMMAND"
AUTH_TOKEN_ENV_VAR = "VEXOLT_IDE_AUTH_TOKEN"
SERVER_PORT_ENV_VAR = "VEXOLT_SERVER_PORT"
WATCHDOG_PORT_ENV_VAR = "VEXOLT_WATCHDOG_PORT"
DOCS_PORT_ENV_VAR = "VEXOLT_DOCS_PORT"


def default_ide_command() -> List[str]:
    return [sys.executable, "-m", "vexolt_master.ide"]


class IDEProcessManager:
    """Keeps at most one IDE process of this server alive."""

    # A program that dies within this time after its start is reported as a
    # failed start rather than as a running IDE.
    startup_grace_seconds: float = 0.5
    # How long the IDE gets to end after SIGTERM before it is killed.
    stop_grace_seconds: float = 5.0

    def __init__(self, server_port: int, watchdog_port: int, auth_token: str, docs_port: int):
        self.server_port = server_port
        self.watchdog_port = watchdog_port
        self.docs_port = docs_port
        self._auth_token = auth_token
        self._process: Optional[subprocess.Popen] = None
        self._lock = threading.Lock()

    def __repr__(self) -> str:
        # Deliberately leaves the token out.
        return (
            f"IDEProcessManager(server_port={self.server_port!r}, "
            f"watchdog_port={self.watchdog_port!r}, docs_port={self.docs_port!r})"
        )

    # --------------------------------------------------------------- operations

    def is_running(self) -> bool:
        return child_process.is_alive(self._process)

    def ensure_running(self) -> bool:
        """Start the IDE unless it already runs; True when it runs afterwards."""
        with self._lock:
            if self.is_running():
                logger.debug("IDE already running (pid %s)", self._process.pid)
                return True
            return self._start()

    def kill_and_restart(self) -> bool:
        """Stop the IDE this manager started (if any) and start it again."""
        with self._lock:
            self._stop()
            return self._start()

    def stop(self) -> None:
        """Stop the IDE without restarting it."""
        with self._lock:
            self._stop()

    # ---------------------------------------------------------------- internals

    def _command(self) -> Optional[List[str]]:
        try:
            command = child_process.read_command_from_env(IDE_COMMAND_ENV_VAR)
        except child_process.CommandConfigError as exc:
            logger.error("Cannot start the IDE: %s", exc)
            return None
        return command if command is not None else default_ide_command()

    def _child_env(self) -> Dict[str, str]:
        env = dict(os.environ)
        env[AUTH_TOKEN_ENV_VAR] = "" if self._auth_token is None else str(self._auth_token)
        env[SERVER_PORT_ENV_VAR] = str(self.server_port)
        env[WATCHDOG_PORT_ENV_VAR] = str(self.watchdog_port)
        env[DOCS_PORT_ENV_VAR] = str(self.docs_port)
        return env

    def _start(self) -> bool:
        command = self._command()
        if command is None:
            return False
        try:
            process = child_process.start_child(command, self._child_env())
        except OSError as exc:
            logger.error("Cannot start the IDE program %s: %s", command[0], exc)
            return False
        exit_code = child_process.exit_code_within(process, self.startup_grace_seconds)
        if exit_code is not None:
            logger.error("The IDE program %s exited at once with code %s", command[0], exit_code)
            return False
        self._process = process
        logger.info("IDE started (pid %s)", process.pid)
        return True

    def _stop(self) -> None:
        process, self._process = self._process, None
        if process is None:
            return
        if process.poll() is None:
            logger.info("Stopping IDE (pid %s)", process.pid)
        child_process.stop_child(process, self.stop_grace_seconds)
