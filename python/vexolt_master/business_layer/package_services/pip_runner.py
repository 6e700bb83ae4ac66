"""pip as a child process of the broker.

pip always runs as `<python> -m pip ...` from an argument list (never a shell
command line), in a process group of its own so that stopping it also stops
the build processes it started.  Its output is read as lines while it runs.
A run that its caller leaves early (an error, a cancellation, or closing the
line stream) stops the process and waits for it, so no pip process outlives
the request that started it.
"""

from __future__ import annotations

import asyncio
import os
import signal
import subprocess
import sys
from dataclasses import dataclass, field
from typing import Any, AsyncIterator, Dict, List, Mapping, Optional, Tuple

from vexolt_master.logging_config import get_logger

logger = get_logger(__name__)

IS_WINDOWS = sys.platform == "win32"
READ_CHUNK = 65536
# How long a stopped pip process may take to go away before we stop waiting.
STOP_WAIT_SECONDS = 10.0

# Settings (under the "packages" key of the settings store) that choose where pip looks.
SETTINGS_KEY = "packages"


@dataclass
class PipOptions:
    """Where pip finds packages and how it builds them, from the settings store.

    Settings under "packages": "index_url" (text), "extra_index_urls" and
    "find_links" (lists of texts), "no_index" (true to use only find_links),
    "build_isolation" (true to build in pip's isolated environments; off by
    default so that a build sees the broker's environment and the paths given
    in PYTHONPATH, which is what the installation retries rely on).
    """

    index_url: Optional[str] = None
    extra_index_urls: List[str] = field(default_factory=list)
    find_links: List[str] = field(default_factory=list)
    no_index: bool = False
    build_isolation: bool = False

    @classmethod
    def from_settings(cls, settings_manager: Any) -> "PipOptions":
        values: Any = None
        if settings_manager is not None:
            try:
                values = settings_manager.get(SETTINGS_KEY, None)
            except Exception as exc:  # a broken store must not stop installations
                logger.warning("Could not read the package settings: %s", exc)
        if not isinstance(values, dict):
            return cls()
        return cls(
            index_url=_text_setting(values, "index_url"),
            extra_index_urls=_texts_setting(values, "extra_index_urls"),
            find_links=_texts_setting(values, "find_links"),
            no_index=values.get("no_index") is True,
            build_isolation=values.get("build_isolation") is True,
        )

    def arguments(self) -> List[str]:
        """pip options for every command that looks up or builds packages."""
        args: List[str] = []
        if self.no_index:
            args.append("--no-index")
        if self.index_url:
            args.append("--index-url=" + self.index_url)
        args += ["--extra-index-url=" + url for url in self.extra_index_urls]
        args += ["--find-links=" + link for link in self.find_links]
        if not self.build_isolation:
            args.append("--no-build-isolation")
        return args


def _text_setting(values: Dict[str, Any], key: str) -> Optional[str]:
    value = values.get(key)
    if value is None or (isinstance(value, str) and value.strip()):
        return value
    logger.warning("Package setting %r must be a non-empty text; ignored", key)
    return None


def _texts_setting(values: Dict[str, Any], key: str) -> List[str]:
    value = values.get(key)
    if value is None:
        return []
    if isinstance(value, list) and all(isinstance(item, str) and item.strip() for item in value):
        return list(value)
    logger.warning("Package setting %r must be a list of non-empty texts; ignored", key)
    return []


def pip_command(python: str, arguments: List[str]) -> List[str]:
    return [python, "-m", "pip", *arguments]


def child_environment(env: Optional[Mapping[str, str]]) -> Dict[str, str]:
    """The environment pip runs in: the given one (or ours), with its output unbuffered and in UTF-8."""
    child = dict(os.environ if env is None else env)
    child["PYTHONIOENCODING"] = "utf-8"
    child["PYTHONUNBUFFERED"] = "1"
    # pip warns on every run as root; the warning would read as an installation error line.
    child.setdefault("PIP_ROOT_USER_ACTION", "ignore")
    return child


async def _start(command: List[str], env: Optional[Mapping[str, str]]) -> asyncio.subprocess.Process:
    group = {"creationflags": subprocess.CREATE_NEW_PROCESS_GROUP} if IS_WINDOWS else {"start_new_session": True}
    return await asyncio.create_subprocess_exec(
        *command,
        stdin=asyncio.subprocess.DEVNULL,
        stdout=asyncio.subprocess.PIPE,
        stderr=asyncio.subprocess.PIPE,
        env=child_environment(env),
        **group,
    )


def _kill_group(process: asyncio.subprocess.Process) -> None:
    if process.returncode is not None:
        return
    try:
        if IS_WINDOWS:
            subprocess.run(
                ["taskkill", "/F", "/T", "/PID", str(process.pid)],
                stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL,
                check=False,
            )
        else:
            # pip leads its own session, so its pid is the group id.
            os.killpg(process.pid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError, OSError):
        pass


async def _stop(process: asyncio.subprocess.Process) -> None:
    """Kill pip and its children and wait (bounded) until it has gone."""
    if process.returncode is not None:
        return
    _kill_group(process)
    try:
        await asyncio.wait_for(process.wait(), STOP_WAIT_SECONDS)
    except asyncio.TimeoutError:
        logger.warning("pip process %s did not end in time after being stopped", process.pid)


async def _pump(stream: asyncio.StreamReader, kind: str, queue: "asyncio.Queue[Tuple[str, Optional[str]]]") -> None:
    """Put every line of one output stream into the queue, then (kind, None)."""
    pending = b""
    try:
        while True:
            chunk = await stream.read(READ_CHUNK)
            if not chunk:
                break
            pending += chunk
            *lines, pending = pending.split(b"\n")
            for line in lines:
                await queue.put((kind, line.rstrip(b"\r").decode("utf-8", "replace")))
        if pending:
            await queue.put((kind, pending.rstrip(b"\r").decode("utf-8", "replace")))
    finally:
        await queue.put((kind, None))


async def pip_lines(
    python: str, arguments: List[str], env: Optional[Mapping[str, str]] = None
) -> AsyncIterator[Tuple[str, Any]]:
    """Run pip and yield ("stdout" | "stderr", line) as lines arrive, then ("exit", code)."""
    process = await _start(pip_command(python, arguments), env)
    queue: "asyncio.Queue[Tuple[str, Optional[str]]]" = asyncio.Queue()
    readers = [
        asyncio.ensure_future(_pump(process.stdout, "stdout", queue)),
        asyncio.ensure_future(_pump(process.stderr, "stderr", queue)),
    ]
    try:
        open_streams = len(readers)
        while open_streams:
            kind, line = await queue.get()
            if line is None:
                open_streams -= 1
            else:
                yield kind, line
        yield "exit", await process.wait()
    finally:
        for reader in readers:
            reader.cancel()
        await _stop(process)


async def run_pip(
    python: str, arguments: List[str], env: Optional[Mapping[str, str]] = None
) -> Tuple[int, str, str]:
    """Run pip to its end and give (exit code, standard output, standard error)."""
    process = await _start(pip_command(python, arguments), env)
    try:
        stdout, stderr = await process.communicate()
    finally:
        await _stop(process)
    return (
        process.returncode if process.returncode is not None else -1,
        stdout.decode("utf-8", "replace"),
        stderr.decode("utf-8", "replace"),
    )


def error_lines(stderr: str) -> List[str]:
    """pip's own error texts in its standard error ("ERROR: ..." lines, without the prefix)."""
    errors = []
    for line in stderr.splitlines():
        if line.startswith("ERROR: "):
            errors.append(line[len("ERROR: "):].strip())
    return [error for error in errors if error]
