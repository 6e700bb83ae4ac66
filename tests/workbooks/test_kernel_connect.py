"""A kernel's connect-time work: modules and search paths, the package installation, then the pushes
to the add-in, the IDEs and the kernel, and the console line."""

from __future__ import annotations

import asyncio
import logging

import pytest

from support.messages import about, types_of
from support.peers import addin, ide, kernel
from support.sockets import ScriptedSocket
from support.waiting import wait_until

from . import workbook_data as data


@pytest.fixture(autouse=True)
def addins_do_nothing_on_connect(quiet):
    quiet("on_addin_coonection")


@pytest.fixture
def installs(broker, module_values):
    """Stands in for the package installation: records each call and holds it until `release()`."""

    class Installs:
        calls = []
        gate = broker.call(asyncio.Event)

        def release(self):
            broker.call(self.gate.set)

    installs = Installs()

    async def install(workbook_id):
        installs.calls.append(workbook_id)
        await installs.gate.wait()

    module_values(handle_workbook_packages_install=install)
    return installs


def file_workbook(broker, workbook):
    """The tables as an add-in's connect-time work leaves them."""
    manager = broker.manager

    def fill():
        manager.workbook_modules[workbook] = dict(data.MODULES)
        manager.workbook_python_paths[workbook] = list(data.PATHS_FILED)
        manager.published_functions[workbook] = [dict(entry) for entry in data.PUBLISHED]
        manager.registered_handlers[workbook] = dict(data.REGISTERED_FILED)
        manager.win32_registered_handlers[workbook] = dict(data.COM_REGISTERED_FILED)

    broker.call(fill)


def after_ping(peer):
    return [message for message in peer.received if message.get("type") != "ping"]


def ide_view(viewer, workbook):
    """What the IDE received about the workbook, console lines included."""
    return [m for m in viewer.received if about(workbook)(m) or m.get("type") == "log_to_console"]


def test_kernel_is_brought_up_to_date_then_the_workbook_refreshed(broker, workbook, installs):
    file_workbook(broker, workbook)
    line = "Kernell connected for workbook Book.xlsx"

    async def scenario():
        async with ide(broker) as viewer:
            await viewer.wait_for("workbook_list")
            async with addin(broker, workbook, name="Book.xlsx") as workbook_addin, \
                    kernel(broker, workbook) as new_kernel:
                await new_kernel.wait_for("set_python_paths")
                await wait_until(lambda: installs.calls == [workbook], "the package installation to start")
                # Nothing is pushed while the installation runs.
                held = after_ping(workbook_addin) + ide_view(viewer, workbook)
                installs.release()
                await viewer.wait_for("log_to_console", lambda m: m["content"] == line)
                await new_kernel.wait_for("com_event_config_update")
                await workbook_addin.wait_for("save_event_config_request")
                return held, after_ping(new_kernel), after_ping(workbook_addin), ide_view(viewer, workbook)

    held, to_kernel, to_addin, to_ide = asyncio.run(scenario())

    assert held == []
    assert types_of(to_kernel) == ["update_module", "update_module", "set_python_paths", "com_event_config_update"]
    assert to_kernel[:3] == [
        {"type": "update_module", "workbook_id": workbook, "module_name": "calc", "code": data.CALC},
        {"type": "update_module", "workbook_id": workbook, "module_name": "empty", "code": ""},
        {"type": "set_python_paths", "old_paths": [], "new_paths": data.PATHS_FILED},
    ]
    assert [list(message) for message in to_kernel[:3]] == [
        ["type", "workbook_id", "module_name", "code"]] * 2 + [["type", "old_paths", "new_paths"]]
    assert to_kernel[3]["com_config"] == {"('Range1', 'Change')": {**data.HANDLER, "object_type": "Range"}}

    assert types_of(to_addin) == ["sync_custom_functions", "save_event_config_request"]
    assert to_addin[0]["functions"] == [{"module": "calc", "function": "double", "excel_name": "DOUBLE",
                                         "parameters": [{"name": "x", "type": "any"}],
                                         "dimension": "Scalar", "streaming": False}]
    assert to_addin[1]["save"] is False
    assert to_addin[1]["config"] == {"Sheet1": {"ObjectType": "Worksheet",
                                                "events": {"onChanged": {**data.HANDLER, "object_type": "Worksheet"}}}}

    assert to_ide == [{"type": "object_registry_update", "action": "clear_all", "workbook_id": workbook},
                      {"type": "log_to_console", "content": line}]


@pytest.mark.parametrize(
    "stored_name, shown_name",
    [("Book.xlsx", "Book.xlsx"), (None, "{workbook}"), (42, "42"), ("absent", "{workbook}")],
)
def test_kernel_without_its_addin_gets_no_modules_but_the_rest(broker, workbook, installs, stored_name, shown_name):
    file_workbook(broker, workbook)
    if stored_name != "absent":
        broker.call(broker.manager.client_names.__setitem__, workbook, stored_name)
    installs.release()
    line = "Kernell connected for workbook " + shown_name.format(workbook=workbook)

    async def scenario():
        async with ide(broker) as viewer:
            await viewer.wait_for("workbook_list")
            async with kernel(broker, workbook) as new_kernel:
                await viewer.wait_for("log_to_console", lambda m: m["content"] == line)
                await new_kernel.wait_for("com_event_config_update")
                return after_ping(new_kernel), ide_view(viewer, workbook)

    try:
        to_kernel, to_ide = asyncio.run(scenario())
    finally:
        broker.call(broker.manager.client_names.pop, workbook, None)

    assert installs.calls == [workbook]
    assert types_of(to_kernel) == ["com_event_config_update"]
    assert types_of(to_ide) == ["object_registry_update", "log_to_console"]


def test_module_push_survives_the_module_map_changing_under_it(broker, quastor, workbook, registry, broker_log):
    """Modules removed during the push are not sent, a module's newest code is, and the push goes on."""
    broker.call(broker.manager.workbook_modules.__setitem__, workbook, {"a": "A = 1", "b": "B = 1", "c": "C = 1"})

    def on_send(message):
        if message["module_name"] == "a":
            modules = broker.manager.workbook_modules[workbook]
            del modules["b"]
            modules["c"] = "C = 2"
            modules["z"] = "Z = 1"

    socket = ScriptedSocket(on_send)
    registry.add("kernel", workbook, socket)
    broker.run(quastor.send_modules_to_kernel(workbook))

    assert [(m["module_name"], m["code"]) for m in socket.sent] == [("a", "A = 1"), ("c", "C = 2")]
    assert "Synced 2 module(s) to kernel for workbook: " + workbook in broker_log.lines(logging.INFO)
    assert broker_log.lines(logging.ERROR) == []


def test_pushes_with_nothing_to_send(broker, quastor, workbook, registry, broker_log):
    socket = ScriptedSocket()
    registry.add("kernel", workbook, socket)
    broker.call(broker.manager.workbook_python_paths.__setitem__, workbook, [])

    broker.run(quastor.send_modules_to_kernel(workbook))
    broker.run(quastor.send_python_paths_to_kernel(workbook))
    broker.run(quastor.send_python_paths_to_kernel("never-filed-" + workbook))

    assert socket.sent == []
    assert [line for line in broker_log.lines() if workbook in line] == [
        "Synced 0 module(s) to kernel for workbook: " + workbook]


def test_path_push_sends_the_stored_list(broker, quastor, workbook, registry, broker_log):
    socket = ScriptedSocket()
    registry.add("kernel", workbook, socket)
    broker.call(broker.manager.workbook_python_paths.__setitem__, workbook, ["/a", "/b"])

    broker.run(quastor.send_python_paths_to_kernel(workbook))

    assert socket.sent == [{"type": "set_python_paths", "old_paths": [], "new_paths": ["/a", "/b"]}]
    assert "Sent 2 python paths to kernel for workbook " + workbook in broker_log.lines(logging.INFO)


def test_a_failed_send_to_the_kernel_reaches_the_caller(broker, quastor, workbook, registry):
    registry.add("kernel", workbook, ScriptedSocket(fail=ConnectionResetError("gone")))
    broker.call(broker.manager.workbook_modules.__setitem__, workbook, {"a": "A = 1"})
    broker.call(broker.manager.workbook_python_paths.__setitem__, workbook, ["/a"])
    for push in (quastor.send_modules_to_kernel, quastor.send_python_paths_to_kernel):
        with pytest.raises(ConnectionResetError):
            broker.run(push(workbook))


@pytest.mark.parametrize("name", ["send_modules_to_kernel", "send_python_paths_to_kernel"])
@pytest.mark.parametrize("workbook_id", [None, 5, b"wb"])
def test_pushes_refuse_a_workbook_id_that_is_not_text(broker, quastor, name, workbook_id):
    with pytest.raises(TypeError, match="workbook_id"):
        broker.run(getattr(quastor, name)(workbook_id))

