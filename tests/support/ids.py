"""Fresh ids: one broker serves the whole test session, so tests keep apart by ids no other test uses."""

from __future__ import annotations

import uuid


def new_id(prefix: str = "wb") -> str:
    """An id no other test uses, e.g. "wb-1f2e3d4c5b6a"."""
    return "%s-%s" % (prefix, uuid.uuid4().hex[:12])
