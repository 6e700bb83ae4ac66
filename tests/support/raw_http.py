"""One HTTP request or WebSocket handshake over a plain socket, with exactly the header lines given.

HTTP client libraries add or fix headers such as Host themselves; tests of the
host's request checks need to send a missing, foreign or malformed Host, any
Origin and Sec-Fetch-Site, as a browser or an attacker could.
"""

from __future__ import annotations

import base64
import os
import socket
from dataclasses import dataclass, field
from typing import Dict, Optional, Sequence, Tuple, Union

from .waiting import WAIT

Header = Tuple[str, Union[str, bytes]]


@dataclass
class RawResponse:
    status: int
    headers: Dict[str, str] = field(default_factory=dict)
    body: bytes = b""


def raw_request(
    address: str,
    port: int,
    method: str,
    path: str,
    headers: Sequence[Header],
    body: bytes = b"",
    websocket: bool = False,
    http_version: str = "HTTP/1.1",
    timeout: float = WAIT,
) -> RawResponse:
    """Sends the request and returns the answer's status, headers and body.

    A WebSocket handshake (`websocket=True`) adds the upgrade headers; its
    connection is closed as soon as the answer's head has arrived, accepted
    (101) or not.  A plain request asks the server to close after answering.
    """
    lines = [("%s %s %s" % (method, path, http_version)).encode("ascii")]
    for name, value in headers:
        lines.append(name.encode("ascii") + b": " + (value if isinstance(value, bytes) else value.encode("utf-8")))
    if websocket:
        key = base64.b64encode(os.urandom(16)).decode("ascii")
        lines += [b"Upgrade: websocket", b"Connection: Upgrade", b"Sec-WebSocket-Version: 13",
                  b"Sec-WebSocket-Key: " + key.encode("ascii")]
    else:
        lines.append(b"Connection: close")
    if body:
        lines.append(b"Content-Length: %d" % len(body))
    request = b"\r\n".join(lines) + b"\r\n\r\n" + body
    with socket.create_connection((address, port), timeout=timeout) as sock:
        sock.sendall(request)
        return _read_response(sock)


def _read_response(sock: socket.socket) -> RawResponse:
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise AssertionError("connection closed before a complete answer head: %r" % data)
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    status_line, *header_lines = head.decode("latin-1").split("\r\n")
    response = RawResponse(status=int(status_line.split(" ")[1]))
    for line in header_lines:
        name, _, value = line.partition(":")
        response.headers[name.strip().lower()] = value.strip()
    if response.status == 101:
        return response
    response.body = _read_body(sock, rest, response.headers.get("content-length"))
    return response


def _read_body(sock: socket.socket, received: bytes, content_length: Optional[str]) -> bytes:
    wanted = int(content_length) if content_length is not None else None
    while wanted is None or len(received) < wanted:
        chunk = sock.recv(65536)
        if not chunk:
            break
        received += chunk
    return received if wanted is None else received[:wanted]
