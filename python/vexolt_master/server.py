"""The Vexolt server: a FastAPI application that hosts the message broker.

The broker (`vexolt_master.business_layer.quastor`) is a compiled module; this
file binds its endpoint and HTTP functions to routes, runs its start and stop
hooks, configures its port and IDE manager, and refuses requests that are not
addressed to this machine or come from pages that are not on it (see
`request_guard`).

Run it with `python -m vexolt_master.server [--host HOST] [--port PORT]
[--allowed-hosts NAMES] [--allowed-origins ORIGINS]`.
"""

from __future__ import annotations

import argparse
import binascii
import os
import socket
import sys
from contextlib import asynccontextmanager
from typing import Any, List, Optional

from fastapi import FastAPI, Request, WebSocket
from fastapi.responses import JSONResponse

from vexolt_master.host_policy import HostPolicy, parse_host_list
from vexolt_master.logging_config import get_logger
from vexolt_master.request_guard import (
    ORIGIN_REFUSED,
    POLICY_VIOLATION,
    HostGuard,
    OriginGuard,
    describe_request,
    origin_refused_response,
)

logger = get_logger("vexolt_master.server")

DEFAULT_HOST = "127.0.0.1"
DEFAULT_PORT = 8000
HOST_ENV_VAR = "VEXOLT_HOST"
# Comma-separated host names served besides the local ones and the listen address.
ALLOWED_HOSTS_ENV_VAR = "VEXOLT_ALLOWED_HOSTS"
# Comma-separated browser origins served besides the local ones.
ALLOWED_ORIGINS_ENV_VAR = "VEXOLT_ALLOWED_ORIGINS"


# --------------------------------------------------------------- configuration


def _int_env(name: str) -> Optional[int]:
    raw = os.environ.get(name, "").strip()
    if not raw:
        return None
    try:
        return int(raw)
    except ValueError:
        raise ValueError(f"{name} must be an integer, got {raw!r}") from None


def _split_list(text: Optional[str]) -> List[str]:
    return [entry.strip() for entry in (text or "").split(",") if entry.strip()]


def _configure_broker(quastor: Any, port: int) -> None:
    """Tell the broker its port and, when the launcher gave IDE settings, create its IDE manager."""
    quastor.set_port(port)
    watchdog_port = _int_env("VEXOLT_WATCHDOG_PORT")
    docs_port = _int_env("VEXOLT_DOCS_PORT")
    auth_token = os.environ.get("VEXOLT_IDE_AUTH_TOKEN")
    if watchdog_port is None and docs_port is None and auth_token is None:
        return
    quastor.initialize_ide_manager(
        server_port=port,
        watchdog_port=watchdog_port or 0,
        auth_token=auth_token or "",
        docs_port=docs_port or 0,
    )


# ---------------------------------------------------------------------- the app


def create_app(
    port: Optional[int] = None,
    listen_host: Optional[str] = None,
    allowed_hosts: Optional[str] = None,
    allowed_origins: Optional[str] = None,
) -> FastAPI:
    """Build the application around the broker.

    `port` is the port being served, `listen_host` the address listened on,
    `allowed_hosts` and `allowed_origins` comma-separated lists; each one left
    out is read from the environment.  The lists are fixed here: nothing a
    peer sends later changes who may connect.  A bad host name raises ValueError.
    """
    # Imported here so that importing this module does not load the compiled broker.
    from vexolt_master.business_layer import quastor

    if port is None:
        port = _int_env("VEXOLT_PORT") or DEFAULT_PORT
    if listen_host is None:
        listen_host = os.environ.get(HOST_ENV_VAR, "").strip() or DEFAULT_HOST
    if allowed_hosts is None:
        allowed_hosts = os.environ.get(ALLOWED_HOSTS_ENV_VAR, "")
    if allowed_origins is None:
        allowed_origins = os.environ.get(ALLOWED_ORIGINS_ENV_VAR, "")
    host_policy = HostPolicy(listen_host, parse_host_list(allowed_hosts))
    guard = OriginGuard(_split_list(allowed_origins))
    _configure_broker(quastor, port)

    @asynccontextmanager
    async def lifespan(_app: FastAPI):
        await quastor.startup_event()
        try:
            yield
        finally:
            await quastor.shutdown_event()

    app = FastAPI(title="Vexolt Business Layer", lifespan=lifespan)
    # Around every route, HTTP and WebSocket alike, so that none can be left out.
    app.add_middleware(HostGuard, policy=host_policy)

    # The broker's functions are compiled and carry no Python signature for
    # FastAPI to inspect, so each route is a small wrapper.

    @app.websocket("/ws/{client_type}/{client_id}")
    async def websocket_route(websocket: WebSocket, client_type: str, client_id: str):
        if not guard.allows(websocket.headers, describe_request("WebSocket", websocket.url.path)):
            # Closing before the accept makes the server answer the handshake with HTTP 403.
            await websocket.close(code=POLICY_VIOLATION, reason=ORIGIN_REFUSED)
            return
        await quastor.websocket_endpoint(websocket, client_type, client_id)

    @app.get("/")
    async def root_route():
        return await quastor.root()

    @app.get("/connections")
    async def connections_route():
        return await quastor.get_connections()

    @app.post("/bulk_message")
    async def bulk_message_post(request: Request):
        if not guard.allows(request.headers, describe_request(request.method, request.url.path)):
            return origin_refused_response()
        try:
            text = (await request.body()).decode("utf-8").strip()
        except UnicodeDecodeError:
            return JSONResponse(status_code=400, content={"detail": "Bulk message body is not UTF-8"})
        return await _dispatch_bulk(quastor, text)

    @app.get("/bulk_message/{base64_message}")
    async def bulk_message_get(base64_message: str, request: Request):
        if not guard.allows(request.headers, describe_request(request.method, request.url.path)):
            return origin_refused_response()
        return await _dispatch_bulk(quastor, base64_message)

    return app


async def _dispatch_bulk(quastor: Any, text: str) -> Any:
    try:
        return await quastor.bulk_message(text)
    except (ValueError, TypeError, binascii.Error) as exc:
        # Undecodable input (bad Base64, UTF-8 or JSON, or a wrongly shaped
        # message) is the sender's fault: answer 400 instead of a server error.
        logger.warning("[Server] Invalid bulk message: %s", exc)
        return JSONResponse(status_code=400, content={"detail": f"Invalid bulk message: {exc}"})


def __getattr__(name: str) -> Any:
    """`app` is built on first access, so that `uvicorn vexolt_master.server:app` works."""
    if name == "app":
        application = create_app()
        globals()["app"] = application
        return application
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


# ------------------------------------------------------------------------ main


def parse_args(argv: Optional[List[str]] = None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(prog="python -m vexolt_master.server", description=__doc__.splitlines()[0])
    env_host = os.environ.get(HOST_ENV_VAR, "").strip() or DEFAULT_HOST
    try:
        env_port = _int_env("VEXOLT_PORT")
    except ValueError as exc:
        parser.error(str(exc))
    parser.add_argument("--host", default=env_host, help=f"interface to listen on (default {env_host})")
    parser.add_argument(
        "--port",
        type=int,
        default=DEFAULT_PORT if env_port is None else env_port,
        help="port to listen on; 0 picks a free one (default 8000 or VEXOLT_PORT)",
    )
    parser.add_argument(
        "--allowed-hosts",
        default=os.environ.get(ALLOWED_HOSTS_ENV_VAR, ""),
        help=f"comma-separated host names served besides localhost, 127.0.0.1, [::1] and --host ({ALLOWED_HOSTS_ENV_VAR})",
    )
    parser.add_argument(
        "--allowed-origins",
        default=os.environ.get(ALLOWED_ORIGINS_ENV_VAR, ""),
        help=f"comma-separated browser origins served besides the local ones ({ALLOWED_ORIGINS_ENV_VAR})",
    )
    args = parser.parse_args(argv)
    if not 0 <= args.port < 65536:
        parser.error(f"port out of range: {args.port}")
    return args


def _bind(host: str, port: int) -> socket.socket:
    """Bind the listening socket first, so the broker learns the port really served (also for port 0)."""
    family = socket.getaddrinfo(host, port, type=socket.SOCK_STREAM)[0][0]
    return socket.create_server((host, port), family=family)


def main(argv: Optional[List[str]] = None) -> None:
    import uvicorn

    args = parse_args(argv)
    try:
        sock = _bind(args.host, args.port)
    except OSError as exc:
        logger.error("[Server] Cannot listen on %s:%s: %s", args.host, args.port, exc)
        sys.exit(1)
    port = sock.getsockname()[1]
    try:
        app = create_app(
            port=port, listen_host=args.host, allowed_hosts=args.allowed_hosts, allowed_origins=args.allowed_origins
        )
    except ValueError as exc:
        logger.error("[Server] %s", exc)
        sock.close()
        sys.exit(2)
    logger.info("[Server] Serving on %s:%s", args.host, port)
    config = uvicorn.Config(app, host=args.host, port=port, lifespan="on", log_config=None)
    try:
        uvicorn.Server(config).run(sockets=[sock])
    except KeyboardInterrupt:
        # Ctrl+C is the ordinary way to stop the host. uvicorn handles the
        # signal itself and shuts down cleanly; some of its releases then
        # raise the interrupt again once their handler is gone. Ending
        # quietly with status 0 here is what uvicorn's own command line does.
        pass


if __name__ == "__main__":
    main()
