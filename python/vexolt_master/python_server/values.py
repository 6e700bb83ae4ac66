"""Conversion of call results into JSON values for the broker and the add-in."""

from __future__ import annotations

import datetime
import decimal
import math
from typing import Any

# Nesting depth beyond which a value is sent as its text form.
MAX_DEPTH = 64


def to_json_value(value: Any, _depth: int = 0) -> Any:
    """Return a JSON-serialisable form of `value`.

    Tuples and sets become lists, map keys become texts, dates become ISO
    texts, array-like and scalar objects of numeric libraries use their own
    conversion (``tolist``), non-finite numbers become null (JSON has none),
    and anything else becomes its text form.
    """
    if value is None or isinstance(value, (bool, str, int)):
        return value
    if isinstance(value, float):
        return value if math.isfinite(value) else None
    if _depth >= MAX_DEPTH:
        return repr(value)
    if isinstance(value, dict):
        return {_key_text(key): to_json_value(item, _depth + 1) for key, item in value.items()}
    if isinstance(value, (list, tuple, set, frozenset)):
        return [to_json_value(item, _depth + 1) for item in value]
    if isinstance(value, (datetime.date, datetime.time)):
        return value.isoformat()
    if isinstance(value, decimal.Decimal):
        return to_json_value(float(value), _depth + 1)
    tolist = getattr(value, "tolist", None)
    if callable(tolist):
        try:
            return to_json_value(tolist(), _depth + 1)
        except Exception:  # noqa: BLE001 - fall back to the text form
            pass
    return repr(value)


def _key_text(key: Any) -> str:
    return key if isinstance(key, str) else str(key)
