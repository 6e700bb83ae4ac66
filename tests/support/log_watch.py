"""Log records as pytest's caplog captured them, from the broker's thread too."""

from __future__ import annotations

import logging
from typing import Callable, List, Optional, Sequence, Tuple

from .waiting import WAIT, wait_until, wait_until_blocking

QUASTOR_LOGGER = "vexolt_master.business_layer.quastor"
TIVEN_LOGGER = "vexolt_master.ide.gui.tiven"


class LogWatch:
    """The records of some loggers (each with the loggers below it); `loggers=None` watches every logger.

    Reading happens while a scenario still runs on the broker's thread, so each
    look works on a copy of the records list. `between` is what the blocking
    waits run between two looks (by default a short sleep; the IDE client's
    tests let Qt's event loop run there).
    """

    def __init__(self, caplog, loggers: Optional[Sequence[str]] = (QUASTOR_LOGGER,),
                 between: Optional[Callable[[], None]] = None) -> None:
        self._caplog = caplog
        self._loggers = None if loggers is None else tuple(loggers)
        self._between = between

    def _watched(self, name: str) -> bool:
        if self._loggers is None:
            return True
        return any(name == logger or name.startswith(logger + ".") for logger in self._loggers)

    def records(self, level: Optional[int] = None) -> List[logging.LogRecord]:
        return [record for record in list(self._caplog.records)
                if self._watched(record.name) and (level is None or record.levelno == level)]

    def lines(self, level: Optional[int] = None) -> List[str]:
        """The texts of the records, of one level or of all."""
        return [record.getMessage() for record in self.records(level)]

    def warnings(self) -> List[str]:
        return self.lines(logging.WARNING)

    def entries(self) -> List[Tuple[str, int, str]]:
        """(logger name, level, text) of every record."""
        return [(record.name, record.levelno, record.getMessage()) for record in self.records()]

    def with_text(self, text: str, level: Optional[int] = None) -> List[str]:
        """The lines that contain `text`."""
        return [line for line in self.lines(level) if text in line]

    def records_with(self, text: str) -> List[logging.LogRecord]:
        return [record for record in self.records() if text in record.getMessage()]

    async def wait_for(self, text: str, level: Optional[int] = None, timeout: float = WAIT) -> str:
        """The first line containing `text` (at `level`), waited for from the test's loop."""
        return (await wait_until(lambda: self.with_text(text, level), self._waited_text(text), timeout))[0]

    def wait_for_blocking(self, text: str, level: Optional[int] = None, timeout: float = WAIT) -> str:
        """The first line containing `text` (at `level`), waited for from plain test code."""
        return wait_until_blocking(lambda: self.with_text(text, level), self._waited_text(text), timeout,
                                   self._between)[0]

    def wait_for_lines_blocking(self, matches: Callable[[str], bool], count: int = 1,
                                timeout: float = WAIT) -> List[str]:
        """The lines that `matches` accepts, once there are at least `count` of them, waited for from plain
        test code."""

        def enough() -> List[str]:
            found = [line for line in self.lines() if matches(line)]
            return found if len(found) >= count else []

        return wait_until_blocking(enough, lambda: "%d matching log line(s); logged: %r" % (count, self.lines()),
                                   timeout, self._between)

    async def wait_for_line(self, line: str, level: Optional[int] = None, timeout: float = WAIT) -> str:
        """Waits until a line is exactly `line` (at `level`)."""
        await wait_until(lambda: line in self.lines(level), self._waited_text(line), timeout)
        return line

    def _waited_text(self, text: str):
        return lambda: "a log line with %r; logged: %r" % (text, self.lines())
