"""Which web origins may talk to the local server.

Any page open in the user's browser can send requests to a port on the
user's machine, so the server only serves browser requests whose Origin is
a page on this machine (host localhost, 127.0.0.1 or [::1], any scheme or
port) or one the user listed explicitly.  The check compares parsed host
names, never prefixes, so "http://localhost.evil.com" is not local.
"""

from __future__ import annotations

from typing import Iterable, Optional
from urllib.parse import urlsplit

LOCAL_HOSTS = frozenset({"localhost", "127.0.0.1", "::1"})


def normalize_origin(origin: str) -> str:
    """Comparable form of an origin: trimmed, lower-case, without a trailing slash."""
    return origin.strip().rstrip("/").lower()


def _is_local_origin(origin: str) -> bool:
    try:
        parts = urlsplit(origin)
        # Reading the port validates it (a non-numeric or out-of-range port raises).
        parts.port
    except ValueError:
        return False
    # An origin is exactly scheme://host[:port]: anything more is not one.
    if not parts.scheme or not parts.netloc or "@" in parts.netloc:
        return False
    if parts.path or parts.query or parts.fragment or "://" not in origin:
        return False
    return parts.hostname in LOCAL_HOSTS


def is_origin_allowed(origin: Optional[str], extra_allowed: Iterable[str] = ()) -> bool:
    """True when a request carrying this Origin header value may be served.

    `None` stands for a request without an Origin header (programs, not
    browser pages), which is allowed.  `extra_allowed` holds further origins
    that are allowed exactly as written (letter case and a trailing slash aside).
    """
    if origin is None:
        return True
    if not isinstance(origin, str):
        return False
    if _is_local_origin(origin.strip()):
        return True
    wanted = normalize_origin(origin)
    return bool(wanted) and any(
        isinstance(extra, str) and normalize_origin(extra) == wanted for extra in extra_allowed
    )
