"""Uses both modules the way a host, a test or the IDE does, for mypy to check
against the stubs (tests/build/test_stubs.py). It is never run.

`refused_uses` holds calls the stubs must refuse: each line carries the
`type: ignore` of the error it must cause, and mypy runs with
--warn-unused-ignores, so a stub that lets one of them pass (a parameter or
result typed too loosely) fails the check.
"""

from __future__ import annotations

from typing import Any

from vexolt_master.business_layer import quastor
from vexolt_master.ide.gui import tiven


async def host_uses() -> None:
    quastor.set_port(8100)
    quastor.initialize_ide_manager(8100, 8101, "token", 8102)
    quastor.CHUNK_MAX_TOTAL = None
    quastor.SEND_TIMEOUT = 5.0
    quastor.MAX_PENDING_BYTES = 16 * 1024 * 1024
    quastor.MAX_MESSAGES_IN_FLIGHT = None
    quastor.ADDIN_REQUEST_TIMEOUT = 2.5
    quastor.ResultBatcher.COALESCE_DELAY = 0.002
    await quastor.startup_event()
    status: dict[str, str] = await quastor.root()
    connections: dict[str, list[str]] = await quastor.get_connections()
    await quastor.bulk_message("eyJ9")
    await quastor.handle_message("addin", "wb1", {"type": "ping"})
    await quastor.shutdown_event()
    print(status, connections)


async def manager_uses() -> None:
    manager = quastor.manager
    reply: dict[str, Any] = await manager.send_and_wait_response("addin", "wb1", {"type": "x"}, timeout=2.0)
    matched: bool = await quastor._try_handle_response(reply)
    await manager.send_to_kernel("wb1", {"type": "update_module"})
    socket = manager.get_connection("ide", "main_ide")
    if socket is not None:
        await manager._push_event_manager_state("wb1", websocket=socket)
    code: str | None = manager.get_module("wb1", "main")
    modules: dict[str, str] = manager.list_modules("wb1")
    process = manager.spawn_kernel("wb1")
    if process is not None:
        print(process.pid)
    manager._result_batcher = quastor.ResultBatcher(manager)
    if manager._result_batcher is not None:
        await manager._result_batcher.add_result("wb1", {"type": "function_execution_result"})
    manager._result_batcher = None
    valid, error = quastor.validate_python_identifier("package.module")
    handler = quastor.MESSAGE_HANDLERS["addin"]["ping"]
    await handler("wb1", {"type": "ping"})
    await quastor.handle_ping_from_addin("wb1", {"type": "ping"})
    print(matched, code, modules, valid, error, quastor._package_runs_in_use())


def ide_uses(window: object) -> None:
    client = tiven.Tiven(window, port=8100)
    tiven.PING_INTERVAL = None
    tiven.MAX_INCOMING_MESSAGE = 1 << 20

    def on_reply(data: dict[str, Any]) -> None:
        print(data.get("type"))

    request_id: str = client.send_and_wait_response({"type": "get_all_settings"}, on_reply, timeout=5.0)
    client.send_message({"type": "list_modules", "workbook_id": "wb1"})
    client.sendTextMessage('{"type": "ping"}')
    client._handle_workbook_list({"workbooks": []})
    client._on_reconnecting_qt(2, 4.0)
    connected: bool = client.connected and client.is_connected()
    client._thread = None
    client.stop()
    print(request_id, connected)


async def refused_uses(client: tiven.Tiven) -> None:
    quastor.set_port("8000")  # type: ignore[arg-type]
    quastor.SEND_TIMEOUT = "30"  # type: ignore[assignment]
    quastor.manager.get_connection("ide", 1)  # type: ignore[arg-type]
    name: int = await quastor.manager.load_module_from_addin("wb1", "main")  # type: ignore[assignment]
    quastor.manager.send_to_ide({"type": "x"}).upper()  # type: ignore[attr-defined]
    await quastor.handle_message("addin", "wb1", "not a map")  # type: ignore[arg-type]
    client.send_text_message({"type": "x"})  # type: ignore[arg-type]
    tiven.PING_TIMEOUT = "60"  # type: ignore[assignment]
    request: int = client.send_and_wait_response({}, print)  # type: ignore[assignment]
    print(name, request)
