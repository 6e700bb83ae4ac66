"""The broker's log lines, as pytest's caplog captured them (from the broker's thread too)."""

from __future__ import annotations

import logging
from typing import List, Optional

from .waiting import WAIT, wait_until

QUASTOR_LOGGER = "vexolt_master.business_layer.quastor"


class BrokerLog:
    """The records of the broker's own logger; `lines(level)` gives their texts."""

    def __init__(self, caplog) -> None:
        self._caplog = caplog

    def lines(self, level: Optional[int] = None) -> List[str]:
        return [
            record.getMessage()
            for record in list(self._caplog.records)
            if record.name == QUASTOR_LOGGER and (level is None or record.levelno == level)
        ]

    def warnings(self) -> List[str]:
        return self.lines(logging.WARNING)

    def with_text(self, text: str, level: Optional[int] = None) -> List[str]:
        return [line for line in self.lines(level) if text in line]

    async def wait_for(self, text: str, level: Optional[int] = None, timeout: float = WAIT) -> str:
        """The first line containing `text` (at `level`), polled until a bounded time-out."""
        return (await wait_until(lambda: self.with_text(text, level), "a log line with %r" % text, timeout))[0]
