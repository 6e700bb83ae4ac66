"""Message dispatch and life cycle of the kernel program."""

from __future__ import annotations

import asyncio
import importlib
import logging
import os
import signal
import sys
from typing import Callable, Dict, List, Mapping

from websockets.exceptions import InvalidHandshake

from . import executor
from .command_line import KernelOptions, UsageError, parse_command_line
from .connection import CONNECT_RETRY_WINDOW, KernelConnection
from .executor import CallRunner
from .module_store import WorkbookModuleStore
from .search_paths import changed_search_path, modules_under, text_paths
from .stdout_forwarder import install_forwarders

logger = logging.getLogger("vexolt_master.python_server")

# Environment variable with the kernel's log level (a name such as DEBUG); INFO by default.
LOG_LEVEL_ENV_VAR = "VEXOLT_KERNEL_LOG_LEVEL"

# Environment variables that set the limits of the replies at start-up, each a
# whole number of characters, and the executor's module value each one sets:
# the printed output a reply carries as "logs", and the JSON text of one
# message (to match a broker run with another CHUNK_MAX_CHARS). Unset, the
# executor's defaults hold; a value that is no whole number >= 0 is ignored
# with a warning.
LIMIT_ENV_VARS = {
    "VEXOLT_KERNEL_MAX_LOG_CHARS": "MAX_LOG_CHARS",
    "VEXOLT_KERNEL_MAX_MESSAGE_CHARS": "MAX_MESSAGE_CHARS",
}

EXIT_OK = 0
EXIT_CONNECT_FAILED = 1
EXIT_USAGE = 2

# Messages the kernel receives but has nothing to do for.
IGNORED_TYPES = frozenset({"ping", "com_event_config_update", "set_hover_mode"})


class Kernel:
    """Applies the broker's messages to the module store, the search path and the call runner."""

    def __init__(self, options: KernelOptions, send: Callable[[dict], None]) -> None:
        self.options = options
        self.store = WorkbookModuleStore()
        self.runner = CallRunner(self.store, send, options.workbook_id)
        self._handlers: Dict[str, Callable[[dict], None]] = {
            "update_module": self.on_update_module,
            "delete_module": self.on_delete_module,
            "set_python_paths": self.on_set_paths,
            "set_package_paths": self.on_set_paths,
            "unload_and_clear_paths": self.on_unload_and_clear_paths,
            "custom_function_call": self.runner.function_call,
            "event_execution": self.runner.event_call,
            "execute_streaming_function": self.runner.streaming_call,
            "cancel_streaming_function": self.on_cancel_streaming_function,
            "run_module": self.runner.module_run,
        }

    def handle(self, message: dict) -> None:
        """Apply one message; messages are applied in the order received, calls start in that order."""
        message_type = message.get("type")
        handler = self._handlers.get(message_type) if isinstance(message_type, str) else None
        if handler is None:
            if message_type not in IGNORED_TYPES:
                logger.debug("Ignoring message of type %r", message_type)
            return
        try:
            handler(message)
        except Exception:  # noqa: BLE001 - one bad message must not end the kernel
            logger.exception("Failed to handle %s", message_type)

    # --- modules ----------------------------------------------------------------
    def on_update_module(self, message: dict) -> None:
        name, code = message.get("module_name"), message.get("code")
        if not isinstance(name, str) or not name or not isinstance(code, str):
            logger.warning("Ignoring update_module without a module name and text code")
            return
        self.store.set_module(name, code)
        logger.debug("Module %s updated", name)

    def on_delete_module(self, message: dict) -> None:
        name = message.get("module_name")
        if not isinstance(name, str) or not name:
            logger.warning("Ignoring delete_module without a module name")
            return
        if not self.store.delete_module(name):
            logger.debug("delete_module for unknown module %s", name)

    # --- search paths -------------------------------------------------------
    def on_set_paths(self, message: dict) -> None:
        old_paths = text_paths(message.get("old_paths"), "old_paths")
        new_paths = text_paths(message.get("new_paths"), "new_paths")
        sys.path[:] = changed_search_path(sys.path, old_paths, new_paths)
        importlib.invalidate_caches()
        # Workbook modules may hold packages from the old paths; import them afresh.
        self.store.invalidate()
        logger.info("Search path: %d path(s) removed, %d added", len(old_paths), len(new_paths))

    def on_unload_and_clear_paths(self, message: dict) -> None:
        paths = text_paths(message.get("paths"), "paths")
        unloaded = [name for name in modules_under(paths, sys.modules) if not _being_imported(name)]
        for name in unloaded:
            sys.modules.pop(name, None)
        sys.path[:] = changed_search_path(sys.path, paths, [])
        importlib.invalidate_caches()
        self.store.invalidate()
        logger.info("Unloaded %d module(s) from %d path(s)", len(unloaded), len(paths))

    # --- streams ------------------------------------------------------------
    def on_cancel_streaming_function(self, message: dict) -> None:
        self.runner.cancel_stream(message.get("request_id"))


def _being_imported(name: str) -> bool:
    # A module that a call is importing right now must stay, or that import fails.
    spec = getattr(sys.modules.get(name), "__spec__", None)
    return bool(getattr(spec, "_initializing", False))


async def run_kernel(options: KernelOptions, connect_retry_window: float = CONNECT_RETRY_WINDOW) -> int:
    """Connect, serve until the connection closes or a termination signal arrives; return the exit code."""
    connection = KernelConnection(options.url)
    try:
        await connection.open(connect_retry_window)
    except (ConnectionError, InvalidHandshake) as error:
        logger.error("Kernel for workbook %s cannot connect: %s", options.workbook_id, error)
        return EXIT_CONNECT_FAILED

    kernel = Kernel(options, connection.send)
    kernel.store.install()
    restore_streams = install_forwarders(connection.send, options.workbook_id)
    stop = asyncio.Event()
    remove_signal_handlers = _on_termination_signals(stop.set)
    try:
        receiving = asyncio.ensure_future(_receive(connection, kernel))
        stopping = asyncio.ensure_future(stop.wait())
        await asyncio.wait({receiving, stopping}, return_when=asyncio.FIRST_COMPLETED)
        reason = "termination signal" if stop.is_set() else "connection closed"
        for task in (receiving, stopping):
            task.cancel()
        logger.info("Kernel for workbook %s stopping: %s", options.workbook_id, reason)
    finally:
        remove_signal_handlers()
        restore_streams()
        await connection.close()
        kernel.store.uninstall()
    return EXIT_OK


async def _receive(connection: KernelConnection, kernel: Kernel) -> None:
    async for message in connection.messages():
        kernel.handle(message)


def _on_termination_signals(callback: Callable[[], None]) -> Callable[[], None]:
    """Call `callback` on SIGTERM and SIGINT (the kernel shares the broker's console); return the undo."""
    loop = asyncio.get_running_loop()
    wanted = [sig for sig in (getattr(signal, "SIGTERM", None), signal.SIGINT) if sig is not None]
    installed: List[signal.Signals] = []
    previous = {}
    for sig in wanted:
        try:
            loop.add_signal_handler(sig, callback)
            installed.append(sig)
        except (NotImplementedError, RuntimeError):
            # Windows: no loop signal handlers; a plain handler hands over to the loop.
            try:
                previous[sig] = signal.signal(sig, lambda *_: loop.call_soon_threadsafe(callback))
            except ValueError:
                logger.debug("Signal %s not handled: not on the main thread", sig)

    def undo() -> None:
        for sig in installed:
            loop.remove_signal_handler(sig)
        for sig, handler in previous.items():
            signal.signal(sig, handler)

    return undo


def configure_logging(workbook_id: str) -> None:
    """Log the kernel's own lines to the inherited standard error, tagged with the workbook."""
    handler = logging.StreamHandler(sys.__stderr__)
    handler.setFormatter(logging.Formatter("%(asctime)s %(levelname)s kernel[" + workbook_id + "]: %(message)s"))
    logger.addHandler(handler)
    logger.propagate = False
    level_name = os.environ.get(LOG_LEVEL_ENV_VAR, "INFO").strip().upper()
    level = logging.getLevelName(level_name)
    logger.setLevel(level if isinstance(level, int) else logging.INFO)


def configure_limits(environ: Mapping[str, str]) -> None:
    """Set the executor's reply limits from the variables of LIMIT_ENV_VARS found in `environ`."""
    for variable, name in LIMIT_ENV_VARS.items():
        text = environ.get(variable, "").strip()
        if not text:
            continue
        if not (text.isascii() and text.isdigit()):
            logger.warning("Ignoring %s=%r: not a whole number of characters; the limit stays %d",
                           variable, text, getattr(executor, name))
            continue
        setattr(executor, name, int(text))
        logger.debug("%s set to %d characters by %s", name, int(text), variable)


def main(argv: List[str]) -> int:
    configure_logging(argv[0] if argv else "?")
    configure_limits(os.environ)
    try:
        options = parse_command_line(argv)
    except UsageError as error:
        print("vexolt_master.python_server: %s" % error, file=sys.stderr)
        return EXIT_USAGE
    return asyncio.run(run_kernel(options))
