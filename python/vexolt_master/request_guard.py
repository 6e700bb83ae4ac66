"""The host's refusal of requests that do not come from this machine.

`HostGuard` is an ASGI middleware around the whole application: every HTTP
request and every WebSocket handshake, on any route, must name an allowed
host in its `Host` header (see `host_policy`).  `OriginGuard` is asked by the
routes a web page could misuse (the WebSocket endpoint and the bulk message
entry) whether the request's Origin may be served (see `origin_policy`).

Every refusal leaves one warning line naming what was refused, so an operator
can see an attack.  The values come from the network: they are escaped and
cut to a bounded length before they reach the log.
"""

from __future__ import annotations

from typing import Any, Awaitable, Callable, Iterable, List, Mapping, Optional

from starlette.responses import JSONResponse

from vexolt_master.host_policy import HostPolicy
from vexolt_master.logging_config import get_logger
from vexolt_master.origin_policy import is_origin_allowed

logger = get_logger("vexolt_master.server")

HOST_REFUSED = "Host not allowed"
ORIGIN_REFUSED = "Origin not allowed"
# WebSocket close code for a refused handshake; closing before the accept makes
# the server answer the handshake with HTTP 403.
POLICY_VIOLATION = 1008
# Characters of a refused value (host, origin, path) written to the log; the rest is cut.
MAX_LOGGED_VALUE_CHARS = 200


def quote_for_log(value: Optional[str]) -> str:
    """A network-supplied text as one safe log token: quoted, non-ASCII and control characters escaped, bounded."""
    if value is None:
        return "(none)"
    if len(value) <= MAX_LOGGED_VALUE_CHARS:
        return ascii(value)
    return "%s... (%d characters)" % (ascii(value[:MAX_LOGGED_VALUE_CHARS]), len(value))


def describe_request(kind: str, path: str) -> str:
    """`GET /path` or `WebSocket /path`, the path escaped, for a refusal line."""
    return "%s %s" % (kind, quote_for_log(path))


# ---------------------------------------------------------------------- Origin


class OriginGuard:
    """Decides per request whether its Origin may be served; the extra origins are fixed at start."""

    def __init__(self, extra_origins: Iterable[str] = ()):
        self.extra_origins: List[str] = list(extra_origins)

    def allows(self, headers: Mapping[str, str], request: str) -> bool:
        """True when the request may be served; a refusal logs one warning naming `request`."""
        origin = headers.get("origin")
        if origin is None:
            # No Origin: a program, or a browser navigation or embed. Browsers
            # mark the latter as cross-site, and those are not served.
            fetch_site = headers.get("sec-fetch-site", "")
            if fetch_site.lower() != "cross-site":
                return True
            logger.warning(
                "[Server] Refused %s: no Origin and Sec-Fetch-Site %s", request, quote_for_log(fetch_site)
            )
            return False
        if is_origin_allowed(origin, self.extra_origins):
            return True
        logger.warning("[Server] Refused %s: origin %s is not allowed", request, quote_for_log(origin))
        return False


def origin_refused_response() -> JSONResponse:
    return JSONResponse(status_code=403, content={"detail": ORIGIN_REFUSED})


# ------------------------------------------------------------------------ Host

Scope = Mapping[str, Any]
Receive = Callable[[], Awaitable[Mapping[str, Any]]]
Send = Callable[[Mapping[str, Any]], Awaitable[None]]


class HostGuard:
    """ASGI middleware: HTTP requests and WebSocket handshakes whose Host is not allowed get 403."""

    def __init__(self, app: Callable[[Scope, Receive, Send], Awaitable[None]], policy: HostPolicy):
        self.app = app
        self.policy = policy

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope["type"] not in ("http", "websocket"):
            await self.app(scope, receive, send)
            return
        host = _single_host_header(scope)
        if self.policy.allows(host):
            await self.app(scope, receive, send)
            return
        kind = "WebSocket" if scope["type"] == "websocket" else scope.get("method", "?")
        logger.warning(
            "[Server] Refused %s: host %s is not served here",
            describe_request(kind, scope.get("path", "")),
            quote_for_log(host),
        )
        if scope["type"] == "websocket":
            # Refused before the accept: the client gets HTTP 403 and no connection.
            await send({"type": "websocket.close", "code": POLICY_VIOLATION, "reason": HOST_REFUSED})
        else:
            await JSONResponse(status_code=403, content={"detail": HOST_REFUSED})(scope, receive, send)


def _single_host_header(scope: Scope) -> Optional[str]:
    """The request's Host header value, None when missing.

    Several Host headers are returned joined by ", ", which never parses as a
    host name: such a request is refused, and the log shows every value.
    """
    values = [value.decode("latin-1") for name, value in scope.get("headers", ()) if name.lower() == b"host"]
    return ", ".join(values) if values else None
