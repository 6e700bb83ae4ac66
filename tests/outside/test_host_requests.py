"""The real host with the real broker, in a child process, asked over plain sockets with crafted headers.

A web page can make a browser address this machine under a name of its own
(DNS rebinding); its requests are then "same origin" and carry no Origin.
The host serves only requests whose Host names this machine, takes its
allow-lists from its command line and environment alone, and parses Origin
strictly; each refusal leaves one warning line.
"""

import base64
import json
import re

import pytest

from support.host_process import HostProcess
from support.raw_http import raw_request

CONFIGURED_HOST = "configured.example"
ENV_CONFIGURED_HOST = "env-configured.example"
CONFIGURED_ORIGIN = "https://addin.example"
REBOUND = "rebound.example"
# The IDE route a page would take over.
IDE_ROUTE = "/ws/ide/page-ide"

# (kind, method, path, body, websocket); the bulk text "e30" is "{}", which is answered and dispatches nothing.
ROUTES = {
    "root": ("GET", "GET", "/", b"", False),
    "connections": ("GET", "GET", "/connections", b"", False),
    "bulk get": ("GET", "GET", "/bulk_message/e30", b"", False),
    "bulk post": ("POST", "POST", "/bulk_message", b"e30", False),
    "websocket": ("WebSocket", "GET", IDE_ROUTE, b"", True),
}


@pytest.fixture(scope="module")
def host(tmp_path_factory):
    """The host on 127.0.0.1 with one extra host name and one extra origin on its command line."""
    home = tmp_path_factory.mktemp("home")
    process = HostProcess(
        ["--host", "127.0.0.1", "--port", "0", "--allowed-hosts", CONFIGURED_HOST,
         "--allowed-origins", CONFIGURED_ORIGIN],
        home=home,
    )
    try:
        process.serving_port()
        yield process
    finally:
        process.stop()


def ask(host, route, headers, address="127.0.0.1", **options):
    _, method, path, body, websocket = ROUTES[route]
    return raw_request(address, host.port, method, path, headers, body=body, websocket=websocket, **options)


def served_status(route):
    return 101 if ROUTES[route][4] else 200


def assert_refusal_logged(host, route, reason):
    """The host's warning line for this refusal: `reason` is the text after the request, values escaped."""
    kind, _, path, _, _ = ROUTES[route]
    host.wait_for_line(re.escape("WARNING vexolt_master.server: [Server] Refused %s %s: %s" % (kind, ascii(path), reason)))


def assert_refused(host, route, response, detail):
    assert response.status == 403
    if not ROUTES[route][4]:
        assert json.loads(response.body) == {"detail": detail}


def bulk_text(message):
    return base64.urlsafe_b64encode(json.dumps(message).encode()).decode().rstrip("=")


def stored_settings(host):
    path = host.home / ".vexolt" / "settings.json"
    return json.loads(path.read_text()) if path.exists() else {}


# ------------------------------------------------------------------ Host header

HOSTS = [
    ("127.0.0.1:{port}", True),
    ("localhost:{port}", True),
    ("[::1]:{port}", True),
    ("LocalHost", True),
    (CONFIGURED_HOST + ":{port}", True),
    (REBOUND + ":{port}", False),
    ("localhost." + REBOUND + ":{port}", False),
    ("127.0.0.2:{port}", False),  # loopback too, but not the address listened on
    ("[::1].evil:{port}", False),
    ("user@localhost:{port}", False),
    ("", False),
]


@pytest.mark.parametrize("route", list(ROUTES))
@pytest.mark.parametrize("host_header, served", HOSTS)
def test_requests_are_served_only_when_addressed_to_this_machine(host, route, host_header, served):
    value = host_header.format(port=host.port)
    response = ask(host, route, [("Host", value)])
    if served:
        assert response.status == served_status(route), response
    else:
        assert_refused(host, route, response, "Host not allowed")
        assert_refusal_logged(host, route, "host %s is not served here" % ascii(value))


@pytest.mark.parametrize("route", [name for name in ROUTES if not ROUTES[name][4]])
def test_a_request_without_host_is_refused(host, route):
    response = ask(host, route, [], http_version="HTTP/1.0")
    assert_refused(host, route, response, "Host not allowed")
    assert_refusal_logged(host, route, "host (none) is not served here")


def test_a_refused_host_reaches_the_log_escaped_and_cut(host):
    non_ascii = "lоcalhost".encode()  # with a Cyrillic "о"
    response = ask(host, "connections", [("Host", non_ascii)])
    assert response.status == 403
    # Header bytes reach the host as Latin-1 text; the log escapes every non-ASCII character.
    assert_refusal_logged(host, "connections", "host %s is not served here" % ascii(non_ascii.decode("latin-1")))

    long_name = "a" * 3000 + ".example"
    assert ask(host, "connections", [("Host", long_name)]).status == 403
    assert_refusal_logged(host, "connections", "host '%s'... (3008 characters) is not served here" % ("a" * 200))


def test_the_listen_address_and_the_environments_host_list_are_served(tmp_path):
    # Another loopback address stands for a specific address such as 192.168.1.5.
    other = HostProcess(["--host", "127.0.0.2", "--port", "0"], home=tmp_path,
                        env={"VEXOLT_ALLOWED_HOSTS": ENV_CONFIGURED_HOST})
    try:
        other.serving_port()
        for host_header, served in [
            ("127.0.0.2:%d" % other.port, True),
            (ENV_CONFIGURED_HOST, True),
            ("localhost", True),
            (CONFIGURED_HOST, False),
            (REBOUND, False),
        ]:
            for route in ("connections", "websocket"):
                response = ask(other, route, [("Host", host_header)], address="127.0.0.2")
                assert response.status == (served_status(route) if served else 403), (host_header, route)
    finally:
        other.stop()


def test_a_bad_host_list_stops_the_host_with_a_clear_error(tmp_path):
    bad = HostProcess(["--port", "0", "--allowed-hosts", "ok.example,http://bad.example"], home=tmp_path)
    try:
        bad.wait_for_line(re.escape("not a host name: 'http://bad.example'"))
        assert bad.process.wait(timeout=30) == 2
    finally:
        bad.stop()


# ------------------------------------------------------- the rebinding findings


def test_a_rebound_page_can_neither_dispatch_nor_read_nor_connect(host):
    page = "http://%s:%d" % (REBOUND, host.port)
    rebound = [("Host", "%s:%d" % (REBOUND, host.port))]
    take_over = bulk_text({"client_type": "ide", "client_id": "main_ide",
                           "message": {"type": "set_setting", "path": "allowed_origins", "value": [page]}})

    # A same-origin GET carries neither Origin nor Sec-Fetch-Site.
    response = raw_request("127.0.0.1", host.port, "GET", "/bulk_message/" + take_over, rebound)
    assert response.status == 403
    assert "allowed_origins" not in stored_settings(host)
    assert ask(host, "connections", rebound).status == 403
    assert ask(host, "websocket", rebound + [("Origin", page)]).status == 403


def test_storing_allowed_origins_changes_nothing_about_who_may_connect(host):
    foreign = "http://evil.example"
    store = bulk_text({"client_type": "ide", "client_id": "main_ide",
                       "message": {"type": "set_setting", "path": "allowed_origins", "value": [foreign]}})
    local = [("Host", "127.0.0.1:%d" % host.port)]

    # The IDE's own request (a program on this machine) is served and stored...
    response = raw_request("127.0.0.1", host.port, "POST", "/bulk_message", local, body=store.encode())
    assert (response.status, json.loads(response.body)) == (200, {"status": "ok"})
    assert stored_settings(host)["allowed_origins"] == [foreign]

    # ...and the origin it names is still foreign.
    for route in ("websocket", "bulk post", "bulk get"):
        response = ask(host, route, local + [("Origin", foreign)])
        assert_refused(host, route, response, "Origin not allowed")
        assert_refusal_logged(host, route, "origin 'http://evil.example' is not allowed")


# ---------------------------------------------------------------------- Origin

ORIGINS = [
    ([("Origin", "http://localhost:5173")], True),
    ([("Origin", "http://[::1]:3000")], True),
    ([("Origin", CONFIGURED_ORIGIN)], True),
    ([("Sec-Fetch-Site", "same-origin")], True),
    ([("Origin", "http://[::1].evil")], False),
    ([("Origin", "http://[::1]evil:80")], False),
    ([("Origin", "http://localhost.evil.example")], False),
    ([("Origin", "http://user@localhost")], False),
    ([("Origin", "null")], False),
    ([("Sec-Fetch-Site", "cross-site")], False),  # a cross-site form post or image load sends no Origin
]


@pytest.mark.parametrize("route", ["websocket", "bulk get", "bulk post"])
@pytest.mark.parametrize("headers, served", ORIGINS)
def test_origins_are_parsed_strictly(host, route, headers, served):
    response = ask(host, route, [("Host", "localhost:%d" % host.port)] + headers)
    if served:
        assert response.status == served_status(route), response
        return
    assert_refused(host, route, response, "Origin not allowed")
    name, value = headers[0]
    if name == "Origin":
        assert_refusal_logged(host, route, "origin %s is not allowed" % ascii(value))
    else:
        assert_refusal_logged(host, route, "no Origin and Sec-Fetch-Site %s" % ascii(value))
