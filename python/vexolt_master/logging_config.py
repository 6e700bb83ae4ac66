"""Process-wide logging set-up for the Vexolt programs.

Every module asks for its logger through `get_logger`; the first call installs
one stream handler on the root logger so that the broker's own loggers and the
loggers it re-logs the add-in's entries under ("addin", "addin.<script>") all
reach the console.  The level comes from the environment variable
VEXOLT_LOG_LEVEL (a level name such as DEBUG or WARNING, default INFO).

A program that has already put a console handler on the root logger itself
(`logging.basicConfig()`, say) keeps it, with its level: a second one would
print every line twice.
"""

from __future__ import annotations

import logging
import os
import sys
import threading

LEVEL_ENV_VAR = "VEXOLT_LOG_LEVEL"
DEFAULT_LEVEL = logging.INFO
LOG_FORMAT = "%(asctime)s %(levelname)s %(name)s: %(message)s"

# Marks the handler this module installs, so that a second configuration
# (another call, or this module loaded twice) recognises it and adds none.
_HANDLER_MARK = "_vexolt_stream_handler"

_configure_lock = threading.Lock()


class _StderrHandler(logging.StreamHandler):
    """Writes to whatever sys.stderr is at the time of each record.

    Tools that swap sys.stderr (test runners, embedding hosts) then still get
    the output, and a closed former stream is never written to.
    """

    @property
    def stream(self):
        return sys.stderr

    @stream.setter
    def stream(self, _value):
        pass


def _level_from_env() -> tuple:
    """Return (level, unknown_name); unknown_name is set when the variable holds no level."""
    raw = os.environ.get(LEVEL_ENV_VAR, "").strip()
    if not raw:
        return DEFAULT_LEVEL, None
    if raw.isdigit():
        return int(raw), None
    level = logging.getLevelName(raw.upper())
    if isinstance(level, int):
        return level, None
    return DEFAULT_LEVEL, raw


def _writes_to_console(handler: logging.Handler) -> bool:
    """True for this module's handler and for a stream handler on the standard error or output."""
    if getattr(handler, _HANDLER_MARK, False):
        return True
    stream = getattr(handler, "stream", None) if isinstance(handler, logging.StreamHandler) else None
    return stream is not None and any(
        stream is console for console in (sys.stderr, sys.stdout, sys.__stderr__, sys.__stdout__)
    )


def _is_configured(root: logging.Logger) -> bool:
    return any(_writes_to_console(handler) for handler in root.handlers)


def configure_logging() -> None:
    """Install the console handler once, unless the root logger already writes to the console; later calls
    do nothing."""
    root = logging.getLogger()
    with _configure_lock:
        if _is_configured(root):
            return
        level, unknown_name = _level_from_env()
        handler = _StderrHandler()
        handler.setFormatter(logging.Formatter(LOG_FORMAT))
        setattr(handler, _HANDLER_MARK, True)
        root.addHandler(handler)
        root.setLevel(level)
    if unknown_name is not None:
        logging.getLogger(__name__).warning(
            "Unknown log level %r in %s; using INFO", unknown_name, LEVEL_ENV_VAR
        )


def get_logger(name: str) -> logging.Logger:
    """Return the logger of that name, configuring the console output on first use."""
    configure_logging()
    return logging.getLogger(name)
