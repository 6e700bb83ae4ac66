"""Starting, watching and stopping the helper programs the broker runs (IDE, inspector).

Programs are always given as argument lists, never as a shell command line.
Each child gets its own process group (session on POSIX) so that stopping it
also reaches the processes it started, and a daemon thread waits on it so an
exited child never lingers as a zombie.
"""

from __future__ import annotations

import json
import os
import signal
import subprocess
import sys
import threading
from typing import List, Mapping, Optional

IS_WINDOWS = sys.platform == "win32"


class CommandConfigError(ValueError):
    """The configured program is not a usable argument list."""


def read_command_from_env(var_name: str) -> Optional[List[str]]:
    """The JSON argument list held by an environment variable, None when unset or blank.

    Raises CommandConfigError when the value is not a non-empty JSON list of texts.
    """
    raw = os.environ.get(var_name, "")
    if not raw.strip():
        return None
    try:
        command = json.loads(raw)
    except ValueError as exc:
        raise CommandConfigError(f"{var_name} is not valid JSON: {exc}") from None
    if not isinstance(command, list) or not command:
        raise CommandConfigError(f"{var_name} must be a non-empty JSON list of arguments")
    if not all(isinstance(arg, str) and arg for arg in command):
        raise CommandConfigError(f"{var_name} must hold only non-empty texts")
    return command


def start_child(command: List[str], env: Optional[Mapping[str, str]] = None) -> subprocess.Popen:
    """Start the program detached from our process group; raises OSError when it cannot start."""
    kwargs = {}
    if IS_WINDOWS:
        kwargs["creationflags"] = subprocess.CREATE_NEW_PROCESS_GROUP
    else:
        kwargs["start_new_session"] = True
    process = subprocess.Popen(
        list(command),
        env=dict(env) if env is not None else None,
        stdin=subprocess.DEVNULL,
        close_fds=True,
        **kwargs,
    )
    # The waiting thread reaps the child as soon as it exits, whoever else looks at it.
    threading.Thread(
        target=process.wait, name=f"reaper-{process.pid}", daemon=True
    ).start()
    return process


def is_alive(process: Optional[subprocess.Popen]) -> bool:
    if process is None or process.poll() is not None:
        return False
    if IS_WINDOWS:
        return True
    # poll() also answers None while the reaper thread is inside its wait, even
    # just after it collected the exit status; a reaped pid no longer exists.
    try:
        os.kill(process.pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        pass
    return True


def exit_code_within(process: subprocess.Popen, seconds: float) -> Optional[int]:
    """Wait up to `seconds` for the child to exit; its exit code, or None while it still runs."""
    try:
        return process.wait(timeout=seconds)
    except subprocess.TimeoutExpired:
        return None


def stop_child(process: subprocess.Popen, grace_seconds: float = 5.0) -> None:
    """Ask the child (and its group) to end, kill it after `grace_seconds`, and reap it."""
    if process.poll() is not None:
        return
    _signal_group(process, signal.SIGTERM)
    if exit_code_within(process, grace_seconds) is not None:
        return
    _signal_group(process, signal.SIGKILL if not IS_WINDOWS else None)
    # After a kill the exit is immediate; the bound only guards against a stuck kernel call.
    exit_code_within(process, grace_seconds)


def _signal_group(process: subprocess.Popen, sig: Optional[int]) -> None:
    try:
        if IS_WINDOWS:
            if sig == signal.SIGTERM:
                process.terminate()
            else:
                process.kill()
            return
        # The child leads its own session, so its pid is the group id; the group
        # is only signalled while the leader has not been reaped, so the id
        # cannot have been reused.
        if process.poll() is None:
            os.killpg(process.pid, sig)
    except (ProcessLookupError, PermissionError):
        pass
