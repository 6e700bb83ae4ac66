"""The host application around a stand-in broker: routes, hooks, configuration and origin refusal."""

import json
import sys
import textwrap
import types

import httpx
import pytest
from starlette.testclient import TestClient
from starlette.websockets import WebSocketDisconnect
from websockets.exceptions import InvalidStatus
from websockets.sync.client import connect as ws_connect

from support.host_process import HostProcess
from support.waiting import WAIT
from vexolt_master import server
import vexolt_master.business_layer as business_layer

QUASTOR = "vexolt_master.business_layer.quastor"
# The in-process client addresses the host by a local name, as a program on this machine does.
LOCAL_BASE = "http://127.0.0.1:8123"
LOCAL_WS_BASE = "ws://127.0.0.1:8123"


class FakeBroker(types.ModuleType):
    """Records what the host calls; answers like the broker's functions."""

    def __init__(self):
        super().__init__(QUASTOR)
        self.events = []
        self.port = None
        self.ide_config = None

    async def websocket_endpoint(self, websocket, client_type, client_id):
        self.events.append(("ws", client_type, client_id))
        await websocket.accept()
        await websocket.send_json({"type": "ping", "client": [client_type, client_id]})
        await websocket.close()

    async def root(self):
        return {"status": "running", "service": "Vexolt Business Layer"}

    async def get_connections(self):
        return {"addin": [], "ide": ["main_ide"], "kernel": [], "inspector": []}

    async def bulk_message(self, base64_message):
        if base64_message == "not-base64!":
            raise ValueError("Incorrect padding")
        self.events.append(("bulk", base64_message))
        return {"status": "ok"}

    async def startup_event(self):
        self.events.append(("startup",))

    async def shutdown_event(self):
        self.events.append(("shutdown",))

    def set_port(self, port):
        self.port = port

    def initialize_ide_manager(self, server_port, watchdog_port, auth_token, docs_port):
        self.ide_config = dict(
            server_port=server_port, watchdog_port=watchdog_port, auth_token=auth_token, docs_port=docs_port
        )


@pytest.fixture
def fake_broker(monkeypatch, tmp_path):
    fake = FakeBroker()
    monkeypatch.setitem(sys.modules, QUASTOR, fake)
    monkeypatch.setattr(business_layer, "quastor", fake, raising=False)
    # The settings store lives under the home folder; keep it in the test's folder.
    monkeypatch.setenv("HOME", str(tmp_path))
    for name in ("VEXOLT_ALLOWED_ORIGINS", "VEXOLT_ALLOWED_HOSTS", "VEXOLT_HOST", "VEXOLT_WATCHDOG_PORT",
                 "VEXOLT_DOCS_PORT", "VEXOLT_IDE_AUTH_TOKEN", "VEXOLT_PORT"):
        monkeypatch.delenv(name, raising=False)
    return fake


@pytest.fixture
def client(fake_broker):
    with TestClient(server.create_app(port=8123), base_url=LOCAL_BASE) as test_client:
        yield test_client


def test_hooks_run_with_the_server_and_port_is_set(fake_broker):
    app = server.create_app(port=8123)
    assert fake_broker.port == 8123
    with TestClient(app, base_url=LOCAL_BASE) as test_client:
        assert fake_broker.events == [("startup",)]
        assert test_client.get("/").json() == {"status": "running", "service": "Vexolt Business Layer"}
        assert test_client.get("/connections").json()["ide"] == ["main_ide"]
    assert fake_broker.events[-1] == ("shutdown",)
    assert fake_broker.ide_config is None


def test_ide_manager_is_configured_from_the_environment(fake_broker, monkeypatch):
    monkeypatch.setenv("VEXOLT_WATCHDOG_PORT", "9001")
    monkeypatch.setenv("VEXOLT_DOCS_PORT", "9002")
    monkeypatch.setenv("VEXOLT_IDE_AUTH_TOKEN", "tok")
    server.create_app(port=8124)
    assert fake_broker.ide_config == dict(server_port=8124, watchdog_port=9001, auth_token="tok", docs_port=9002)


def test_bad_port_in_the_environment_is_a_clear_error(fake_broker, monkeypatch):
    monkeypatch.setenv("VEXOLT_WATCHDOG_PORT", "ninety")
    with pytest.raises(ValueError, match="VEXOLT_WATCHDOG_PORT must be an integer"):
        server.create_app(port=8124)


WS_CASES = [
    ({}, True),
    ({"origin": "http://localhost:3000"}, True),
    ({"origin": "https://127.0.0.1"}, True),
    ({"origin": "http://[::1]:9000"}, True),
    ({"origin": "http://localhost.evil.com"}, False),
    ({"origin": "https://evil.com"}, False),
    ({"origin": "null"}, False),
]


@pytest.mark.parametrize("headers, allowed", WS_CASES)
def test_websocket_origin_check(client, fake_broker, headers, allowed):
    if allowed:
        with client.websocket_connect(LOCAL_WS_BASE + "/ws/addin/wb_1", headers=headers) as ws:
            assert ws.receive_json() == {"type": "ping", "client": ["addin", "wb_1"]}
        assert ("ws", "addin", "wb_1") in fake_broker.events
    else:
        with pytest.raises(WebSocketDisconnect) as refused:
            with client.websocket_connect(LOCAL_WS_BASE + "/ws/addin/wb_1", headers=headers):
                pass
        assert refused.value.code == 1008
        assert not any(event[0] == "ws" for event in fake_broker.events)


@pytest.mark.parametrize(
    "headers, allowed",
    [
        ({}, True),
        ({"origin": "http://localhost:3000"}, True),
        ({"sec-fetch-site": "same-origin"}, True),
        ({"origin": "http://evil.com"}, False),
        ({"origin": "null"}, False),
        # A cross-site form post or image load from a page that sends no Origin.
        ({"sec-fetch-site": "cross-site"}, False),
    ],
)
@pytest.mark.parametrize("method", ["post", "get"])
def test_bulk_message_origin_check(client, fake_broker, headers, allowed, method):
    if method == "post":
        response = client.post("/bulk_message", content="eyJhIjoxfQ", headers=headers)
    else:
        response = client.get("/bulk_message/eyJhIjoxfQ", headers=headers)
    if allowed:
        assert response.status_code == 200
        assert response.json() == {"status": "ok"}
        assert fake_broker.events[-1] == ("bulk", "eyJhIjoxfQ")
    else:
        assert response.status_code == 403
        assert response.json() == {"detail": "Origin not allowed"}
        assert not any(event[0] == "bulk" for event in fake_broker.events)


@pytest.mark.parametrize("from_argument", [False, True])
def test_extra_origins_come_from_the_environment_or_the_argument_only(fake_broker, monkeypatch, tmp_path, from_argument):
    listed = "https://one.example, https://two.example"
    if from_argument:
        monkeypatch.setenv("VEXOLT_ALLOWED_ORIGINS", "https://ignored.example")
        app = server.create_app(port=8123, allowed_origins=listed)
    else:
        monkeypatch.setenv("VEXOLT_ALLOWED_ORIGINS", listed)
        app = server.create_app(port=8123)
    # The settings store no longer names origins: what it holds changes nothing.
    settings_dir = tmp_path / ".vexolt"
    settings_dir.mkdir()
    (settings_dir / "settings.json").write_text(json.dumps({"allowed_origins": ["https://three.example"]}))
    with TestClient(app, base_url=LOCAL_BASE) as test_client:
        for origin, status in [
            ("https://one.example", 200),
            ("https://two.example", 200),
            ("https://three.example", 403),
            ("https://ignored.example", 403),
        ]:
            response = test_client.post("/bulk_message", content="e30", headers={"origin": origin})
            assert response.status_code == status, origin
        # Neither a later environment change nor a settings write reaches the running host.
        monkeypatch.setenv("VEXOLT_ALLOWED_ORIGINS", "https://four.example")
        (settings_dir / "settings.json").write_text(json.dumps({"allowed_origins": ["https://four.example"]}))
        response = test_client.post("/bulk_message", content="e30", headers={"origin": "https://four.example"})
        assert response.status_code == 403


def test_bulk_body_is_passed_as_trimmed_text_and_bad_input_is_a_400(client, fake_broker):
    assert client.post("/bulk_message", content=b"  e30=\n").status_code == 200
    assert fake_broker.events[-1] == ("bulk", "e30=")
    response = client.post("/bulk_message", content="not-base64!")
    assert response.status_code == 400
    assert "Incorrect padding" in response.json()["detail"]
    assert client.post("/bulk_message", content=b"\xff\xfe").status_code == 400


# --------------------------------------------------------- through a real server

RUNNER = textwrap.dedent(
    """
    import sys, types
    state = {"port": None}
    fake = types.ModuleType("vexolt_master.business_layer.quastor")

    async def websocket_endpoint(websocket, client_type, client_id):
        await websocket.accept()
        await websocket.send_json({"client": [client_type, client_id]})
        await websocket.close()

    async def root():
        return {"status": "running", "port": state["port"]}

    async def get_connections():
        return {}

    async def bulk_message(text):
        return {"status": "ok"}

    async def startup_event():
        pass

    async def shutdown_event():
        print("fake_broker shutdown", file=sys.stderr, flush=True)

    def set_port(port):
        state["port"] = port

    def initialize_ide_manager(**kwargs):
        pass

    for fn in (websocket_endpoint, root, get_connections, bulk_message, startup_event,
               shutdown_event, set_port, initialize_ide_manager):
        setattr(fake, fn.__name__, fn)
    sys.modules[fake.__name__] = fake
    import vexolt_master.business_layer as business_layer
    business_layer.quastor = fake
    from vexolt_master.server import main
    main(sys.argv[1:])
    """
)


def test_real_server_serves_the_port_it_bound_and_refuses_foreign_origins(tmp_path):
    runner = tmp_path / "run_server.py"
    runner.write_text(RUNNER)
    srv = HostProcess(["--host", "127.0.0.1", "--port", "0"], home=tmp_path, runner=runner)
    try:
        port = srv.serving_port()
        assert port != 0
        # The fake_broker was told the port that is really served.
        assert httpx.get(f"http://127.0.0.1:{port}/", timeout=WAIT).json()["port"] == port

        url = f"ws://127.0.0.1:{port}/ws/ide/main_ide"
        with ws_connect(url, origin="http://localhost:5173", open_timeout=WAIT) as ws:
            assert json.loads(ws.recv(timeout=WAIT)) == {"client": ["ide", "main_ide"]}
        with ws_connect(url, open_timeout=WAIT) as ws:
            assert json.loads(ws.recv(timeout=WAIT)) == {"client": ["ide", "main_ide"]}
        with pytest.raises(InvalidStatus) as refused:
            ws_connect(url, origin="http://localhost.evil.com", open_timeout=WAIT)
        assert refused.value.response.status_code == 403

        response = httpx.post(
            f"http://127.0.0.1:{port}/bulk_message", content="e30", headers={"Origin": "https://evil.com"}
        )
        assert response.status_code == 403
        assert response.json() == {"detail": "Origin not allowed"}

        srv.process.terminate()
        srv.wait_for_line(r"fake_broker shutdown")
    finally:
        srv.stop()
