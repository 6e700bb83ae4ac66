"""Reading log records of several loggers, and the peer helpers the tests of this folder use."""

from __future__ import annotations

from support.broker_log import QUASTOR_LOGGER  # noqa: F401 - re-exported for the tests
from support.peers import connected_in_order as connected  # noqa: F401 - re-exported for the tests
from support.peers import new_id  # noqa: F401 - re-exported for the tests
from support.waiting import wait_until


class LogRecords:
    """The records of some loggers, read while a scenario runs on the broker's thread."""

    def __init__(self, caplog, prefixes):
        self._caplog = caplog
        self._prefixes = prefixes

    def _ours(self, name: str) -> bool:
        return any(name == prefix or name.startswith(prefix + ".") for prefix in self._prefixes)

    def records(self):
        return [record for record in list(self._caplog.records) if self._ours(record.name)]

    def lines(self, level=None):
        return [r.getMessage() for r in self.records() if level is None or r.levelno == level]

    def entries(self):
        """(logger name, level, text) of every record."""
        return [(r.name, r.levelno, r.getMessage()) for r in self.records()]

    async def wait_for_line(self, text: str, level=None):
        return await wait_until(lambda: text in self.lines(level), "the log line %r" % text)
