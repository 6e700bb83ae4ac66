"""Which web origins may talk to the local server.

Any page open in the user's browser can send requests to a port on the
user's machine, so the server only serves browser requests whose Origin is
a page on this machine (host localhost, 127.0.0.1 or [::1], any scheme or
port) or one the operator listed explicitly.

An Origin is parsed strictly as `scheme://host[:port]` and its host must be
exactly one of those names: "http://localhost.evil.com", "http://[::1].evil",
"http://user@localhost" or anything else that merely starts like a local
origin is foreign, and so is "null".
"""

from __future__ import annotations

import re
from typing import Iterable, Optional

from vexolt_master.host_policy import LOCAL_HOST_NAMES, split_authority

# scheme "://" authority, nothing before or after.  Applied to lower-case ASCII text.
_ORIGIN = re.compile(r"(?P<scheme>[a-z][a-z0-9+.-]*)://(?P<authority>[^/?#@]*)")


def normalize_origin(origin: str) -> str:
    """Comparable form of an origin: trimmed, lower-case, without a trailing slash."""
    return origin.strip().rstrip("/").lower()


def origin_host_name(origin: str) -> Optional[str]:
    """The canonical host name of an Origin header value; None when the value is no origin."""
    if not isinstance(origin, str) or not origin.isascii():
        return None
    match = _ORIGIN.fullmatch(origin.lower())
    if match is None:
        return None
    parts = split_authority(match.group("authority"))
    return None if parts is None else parts[0]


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
    if origin_host_name(origin) in LOCAL_HOST_NAMES:
        return True
    wanted = normalize_origin(origin)
    return bool(wanted) and any(
        isinstance(extra, str) and normalize_origin(extra) == wanted for extra in extra_allowed
    )
