"""Detail levels of IDE console lines."""
from __future__ import annotations

from enum import Enum


class OutputLevel(Enum):
    """How much a console line matters to the user.

    SIMPLE lines (run output, results) are always shown; DETAILED lines
    (connection and workbook notices) only when the console is set to show
    details.
    """

    SIMPLE = "simple"
    DETAILED = "detailed"

    def is_shown_at(self, console_level: "OutputLevel") -> bool:
        """True when a line of this level shows in a console set to `console_level`."""
        return self is OutputLevel.SIMPLE or console_level is OutputLevel.DETAILED
