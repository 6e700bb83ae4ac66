"""HTML for coloured lines in read-only text views (console, pip log)."""
from __future__ import annotations

import html
import logging
import re
from typing import Optional

from PySide6.QtGui import QColor

logger = logging.getLogger(__name__)

_LINE_END_CR = re.compile(r"\r(?=\n|$)")


def safe_colour(colour: Optional[str]) -> Optional[str]:
    """Return `colour` as "#rrggbb", or None for the default colour.

    Colours arrive from peers; anything Qt does not know as a colour is
    dropped with a warning instead of being put into the HTML.
    """
    if colour is None or colour == "":
        return None
    if not isinstance(colour, str) or not QColor.isValidColorName(colour):
        logger.warning("Ignoring invalid console colour %r", colour)
        return None
    return QColor(colour).name()


def html_line(text: str, colour: Optional[str] = None) -> str:
    """One line of text, HTML-escaped, keeping its spaces, in the given colour."""
    # A carriage return before a line end (Windows output) would show as an extra blank line.
    escaped = html.escape(_LINE_END_CR.sub("", text))
    checked = safe_colour(colour)
    style = "white-space:pre-wrap;"
    if checked is not None:
        style += "color:%s;" % checked
    return '<span style="%s">%s</span>' % (style, escaped)
