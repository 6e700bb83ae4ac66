"""Which host names the local server answers to.

A web page can make a browser send requests to this machine under a name of
its own choosing: a name that resolves to 127.0.0.1 (DNS rebinding, or an
entry mapped to loopback) makes the page "same origin" with the server, and
then the browser sends no Origin header at all.  What such a request cannot
hide is the name it was addressed to, the `Host` header.  So the server only
serves requests whose Host names this machine: localhost, 127.0.0.1 or [::1]
(any port), the address the server listens on when that is a specific
address, or a name the operator listed.

Names are compared in one canonical form: lower case, IPv6 literals in
brackets and in their compressed spelling ("[::1]").  Parsing is strict:
anything that merely starts like a name, carries user info, a path or stray
characters does not parse, and what does not parse is never allowed.
"""

from __future__ import annotations

import ipaddress
import re
from typing import Iterable, List, Optional, Tuple

LOCAL_HOST_NAMES = frozenset({"localhost", "127.0.0.1", "[::1]"})

# Listening on these serves every interface: they name no address that a
# client could put in its Host header.
WILDCARD_LISTEN_ADDRESSES = frozenset({"", "0.0.0.0", "::", "[::]"})

# Highest TCP port number.
MAX_PORT = 65535

# host [":" port], where host is a bracketed IPv6 literal or a plain name or
# IPv4 address (letters, digits, ".", "-", "_").  Applied to lower-case ASCII text.
_AUTHORITY = re.compile(r"(?P<host>\[[0-9a-f:.]+\]|[a-z0-9._-]+)(?::(?P<port>[0-9]{1,5}))?")


def split_authority(text: str) -> Optional[Tuple[str, Optional[int]]]:
    """(canonical host name, port or None) of a `host[:port]` text; None when it does not parse."""
    if not isinstance(text, str) or not text.isascii():
        return None
    match = _AUTHORITY.fullmatch(text.lower())
    if match is None:
        return None
    name = _canonical_name(match.group("host"))
    if name is None:
        return None
    port = match.group("port")
    if port is None:
        return name, None
    if int(port) > MAX_PORT:
        return None
    return name, int(port)


def host_header_name(value: Optional[str]) -> Optional[str]:
    """The canonical host name a `Host` header value names; None when it is missing or malformed."""
    if value is None:
        return None
    parts = split_authority(value)
    return None if parts is None else parts[0]


def _canonical_name(host: str) -> Optional[str]:
    if not host.startswith("["):
        # A lone "." or a name made of dots only names nothing.
        return host if host.strip(".") else None
    try:
        address = ipaddress.IPv6Address(host[1:-1])
    except ValueError:
        return None
    return "[%s]" % address.compressed


def configured_host_name(entry: str) -> str:
    """Canonical form of a host name given by the operator (a bare IPv6 address may omit the brackets).

    Raises ValueError when the entry is no host name, or carries a port.
    """
    text = entry.strip()
    if ":" in text and not text.startswith("["):
        text = "[%s]" % text
    parts = split_authority(text)
    if parts is None or parts[1] is not None:
        raise ValueError("not a host name: %r" % entry)
    return parts[0]


def parse_host_list(text: Optional[str]) -> List[str]:
    """Host names from a comma-separated list (empty entries skipped); ValueError names a bad one."""
    if not text:
        return []
    return [configured_host_name(entry) for entry in text.split(",") if entry.strip()]


def listen_address_name(address: Optional[str]) -> Optional[str]:
    """The host name clients use for the address the server listens on; None for a wildcard address."""
    if address is None or address.strip() in WILDCARD_LISTEN_ADDRESSES:
        return None
    return configured_host_name(address)


class HostPolicy:
    """The fixed set of host names a server answers to; built once at start, never changed."""

    def __init__(self, listen_address: Optional[str] = None, allowed_hosts: Iterable[str] = ()):
        names = set(LOCAL_HOST_NAMES)
        listen_name = listen_address_name(listen_address)
        if listen_name is not None:
            names.add(listen_name)
        names.update(configured_host_name(entry) for entry in allowed_hosts)
        self.names = frozenset(names)

    def allows(self, host_header: Optional[str]) -> bool:
        """True when a request carrying this `Host` header value (None: no header) may be served."""
        return host_header_name(host_header) in self.names
