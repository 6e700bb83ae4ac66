"""The host's HTTP entries, hooks and configuration calls, and what loading the module sets up."""

from __future__ import annotations

import asyncio
import base64
import importlib.util
import json
import logging

import httpx
import pytest

from support import FakeAddin
from support.ids import new_id
from support.log_watch import QUASTOR_LOGGER


def bulk_text(payload, strip_padding=False) -> str:
    text = base64.urlsafe_b64encode(json.dumps(payload).encode("utf-8")).decode("ascii")
    return text.rstrip("=") if strip_padding else text


def test_root_and_connection_list_over_http(broker):
    root = httpx.get(broker.http_url + "/", timeout=10).json()
    assert list(root.items()) == [("status", "running"), ("service", "Vexolt Business Layer")]
    connections = httpx.get(broker.http_url + "/connections", timeout=10).json()
    assert list(connections) == ["addin", "ide", "kernel", "inspector"]


@pytest.mark.parametrize("strip_padding", [False, True])
def test_bulk_message_is_dispatched_as_the_named_client(broker, strip_padding):
    workbook = new_id()

    async def scenario():
        addin = await FakeAddin(broker.base_url, workbook).connect()
        await addin.wait_for("ping")
        addin.script("get_modules_request", silent=True)
        pending = asyncio.ensure_future(asyncio.wrap_future(asyncio.run_coroutine_threadsafe(
            broker.manager.send_and_wait_response("addin", workbook, {"type": "get_modules_request",
                                                                      "request_id": "bulk-" + workbook}, 10.0),
            broker.loop)))
        await addin.wait_for("get_modules_request")
        # The reply arrives over HTTP instead of the socket: it is matched all the same.
        text = bulk_text({"client_type": "addin", "client_id": workbook,
                          "message": {"type": "get_modules_response", "request_id": "bulk-" + workbook,
                                      "modules": {"via": "bulk"}}}, strip_padding)
        async with httpx.AsyncClient() as client:
            answer = (await client.post(broker.http_url + "/bulk_message", content=text, timeout=10)).json()
        reply = await pending
        await addin.close()
        return answer, reply

    answer, reply = asyncio.run(scenario())
    assert answer == {"status": "ok"}
    assert reply["modules"] == {"via": "bulk"}


@pytest.mark.parametrize(
    "payload",
    [
        {"client_id": "wb1", "message": {"type": "x"}},
        {"client_type": "addin", "client_id": "", "message": {"type": "x"}},
        {"client_type": "robot", "client_id": "wb1", "message": {"type": "x"}},
        {"client_type": "addin", "client_id": "wb/1", "message": {"type": "x"}},
    ],
)
def test_bulk_message_that_names_no_valid_client_dispatches_nothing_and_warns(broker, caplog, payload):
    with caplog.at_level(logging.WARNING, logger=QUASTOR_LOGGER):
        answer = broker.run(broker.quastor.bulk_message(bulk_text(payload)))
    assert answer == {"status": "ok"}
    messages = [r.getMessage() for r in caplog.records]
    assert any("Bulk message dispatched nothing" in m for m in messages)
    assert not any(m.startswith("No handler for") for m in messages)


def test_bulk_message_without_message_dispatches_an_empty_map(broker, caplog):
    with caplog.at_level(logging.WARNING, logger=QUASTOR_LOGGER):
        broker.run(broker.quastor.bulk_message(bulk_text({"client_type": "ide", "client_id": "main_ide"})))
    assert any(r.getMessage() == "No handler for ide/None" for r in caplog.records)


@pytest.mark.parametrize("text", ["!!!not base64", bulk_text([1, 2]), bulk_text({"client_type": "ide", "client_id": "main_ide", "message": None})])
def test_bulk_message_with_undecodable_or_malformed_input_fails(broker, text):
    with pytest.raises(Exception):
        broker.run(broker.quastor.bulk_message(text))


def test_set_port_and_argument_types(broker):
    quastor = broker.quastor
    original = quastor._port
    try:
        quastor.set_port(8001.9)
        assert quastor._port == 8001
        quastor.set_port(True)
        assert quastor._port == 1
        with pytest.raises(TypeError, match="set_port\\(\\) argument 'port' must be int, not str"):
            quastor.set_port("8002")
    finally:
        quastor.set_port(original)


def test_initialize_ide_manager_replaces_the_manager_and_never_logs_the_token(broker, caplog, monkeypatch):
    quastor = broker.quastor
    made = []

    class FakeIdeManager:
        def __init__(self, **kwargs):
            made.append(list(kwargs.items()))

    monkeypatch.setattr(quastor, "IDEProcessManager", FakeIdeManager)
    monkeypatch.setattr(quastor, "ide_manager", None)
    with caplog.at_level(logging.INFO, logger=QUASTOR_LOGGER):
        quastor.initialize_ide_manager(9000, 9001, "s3cret-token", 9002)
        first = quastor.ide_manager
        quastor.initialize_ide_manager(server_port=9100, watchdog_port=9101, auth_token="other", docs_port=9102)
    assert made[0] == [("server_port", 9000), ("watchdog_port", 9001), ("auth_token", "s3cret-token"), ("docs_port", 9002)]
    assert quastor.ide_manager is not first
    lines = [r.getMessage() for r in caplog.records]
    assert "IDE manager initialized with server port: 9000, watchdog port: 9001, docs port: 9002" in lines
    assert not any("s3cret-token" in line for line in lines)


@pytest.mark.parametrize("launched", [True, False])
def test_startup_and_shutdown_hooks(broker, caplog, monkeypatch, launched):
    quastor = broker.quastor
    calls = []
    monkeypatch.setattr(quastor, "launch_inspector", lambda port: calls.append(("launch", port)) or launched)
    monkeypatch.setattr(quastor, "terminate_inspector", lambda: calls.append(("terminate",)))
    with caplog.at_level(logging.INFO, logger=QUASTOR_LOGGER):
        broker.run(quastor.startup_event())
        broker.run(quastor.shutdown_event())
    assert calls == [("launch", quastor._port), ("terminate",)]
    lines = [r.getMessage() for r in caplog.records]
    expected = "Python Inspector launched successfully" if launched else \
        "Failed to launch Python Inspector - some features may not work"
    assert lines == ["Starting Business Layer server...", expected, "Shutting down Business Layer server..."]


def test_module_values_after_load(broker):
    quastor = broker.quastor
    assert (quastor.MAX_MESSAGE_SIZE, quastor.CHUNK_SIZE, quastor.CHUNK_HEADER_TYPE) == (1048576, 65536, "chunk")
    assert quastor.VALID_ID_PATTERN.pattern == "^[a-zA-Z0-9_-]+$"
    assert quastor.VALID_PYTHON_IDENTIFIER_PART.pattern == "^[a-zA-Z_][a-zA-Z0-9_]*$"
    assert quastor.ResultBatcher.COALESCE_DELAY == 0.005
    assert type(quastor.manager).__name__ == "ConnectionManager"
    assert quastor.base_dir.name == ".vexolt"
    assert quastor.kernel_handles == {}
    assert list(quastor.MESSAGE_HANDLERS) == ["addin", "kernel", "ide", "inspector"]
    assert quastor.logger.name == "vexolt_master.business_layer.quastor"
    tables = ["active_connections", "kernel_processes", "client_names", "client_args", "workbook_modules",
              "_pending_requests", "_synced_hashes", "workbook_tree", "event_definitions", "registered_handlers",
              "win32_workbook_tree", "win32_event_definitions", "win32_registered_handlers", "published_functions",
              "_pending_function_executions", "workbook_packages", "workbook_resolved_deps",
              "workbook_package_paths", "workbook_pip_outputs", "workbook_installed_packages", "package_errors",
              "package_stderr", "workbook_python_paths", "_chunk_buffers"]
    for name in tables:
        assert isinstance(getattr(quastor.manager, name), dict), name
    for name in ["validate_python_identifier", "validate_client_id", "_try_handle_response", "websocket_endpoint",
                 "handle_message", "startup_event", "shutdown_event", "bulk_message", "root", "get_connections",
                 "set_port", "initialize_ide_manager", "handle_workbook_packages_install"]:
        assert callable(getattr(quastor, name)), name


def test_package_module_received_the_manager_once(broker):
    from vexolt_master.business_layer import packages

    quastor = broker.quastor
    stored = {name: getattr(packages, name, None) for name in dir(packages)}
    assert any(value is quastor.manager for value in stored.values())
    assert any(value is quastor.package_manager for value in stored.values())


def test_running_the_set_up_again_is_refused(broker):
    quastor = broker.quastor
    spec = importlib.util.spec_from_file_location(quastor.__name__, quastor.__file__)
    module = importlib.util.module_from_spec(spec)
    with pytest.raises(RuntimeError, match="^Module 'quastor' has already been imported. Re-initialisation is not supported.$"):
        spec.loader.exec_module(module)


def test_loading_into_a_second_interpreter_is_refused():
    import subprocess
    import sys
    import textwrap

    script = textwrap.dedent('''
        import _testcapi
        from vexolt_master.business_layer import quastor
        _testcapi.run_in_subinterp(
            "try:\\n"
            "    import vexolt_master.business_layer.quastor\\n"
            "    print('loaded')\\n"
            "except ImportError as error:\\n"
            "    print('ImportError:', error)\\n")
    ''')
    try:
        import _testcapi  # noqa: F401
    except ImportError:
        pytest.skip("this interpreter has no _testcapi to start a sub-interpreter")
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert "ImportError: Interpreter change detected - this module can only be loaded into one interpreter " \
           "per process." in result.stdout, result.stdout + result.stderr


def test_dispatch_table_is_complete():
    quastor = __import__("vexolt_master.business_layer.quastor", fromlist=["MESSAGE_HANDLERS"])
    table = quastor.MESSAGE_HANDLERS
    assert {client_type: len(handlers) for client_type, handlers in table.items()} == \
        {"addin": 33, "kernel": 24, "ide": 51, "inspector": 3}
    assert table["addin"]["execution_request"] is quastor.handle_execution_request
    assert table["ide"]["execution_request"] is quastor.handle_ide_execution_request
    for client_type in ("addin", "ide"):
        for message_type in ("spawn_kernel", "terminate_kernel", "kill_kernel"):
            assert table[client_type][message_type] is getattr(quastor, "handle_" + message_type)
    replies = ["get_modules_response", "get_functions_response", "get_packages_response", "save_module_response",
               "load_module_response", "delete_module_response", "register_handler_response",
               "unregister_handler_response", "get_event_config_response"]
    assert [name for name, handler in table["addin"].items() if handler is quastor.handle_response_message] == replies
    assert "debug_resumed" not in table["kernel"] and all("pong" not in handlers for handlers in table.values())
    from vexolt_master.business_layer import packages
    assert table["ide"]["get_workbook_packages"] is packages.handle_get_workbook_packages
