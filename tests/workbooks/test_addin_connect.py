"""An add-in's connect-time work: its four requests, what the broker files, the kernel start and the IDE pushes."""

from __future__ import annotations

import asyncio
import contextlib
import copy
import logging

import pytest

from support import FakeAddin
from support.connect_tasks import INFO_TYPES, REQUEST_TYPES
from support.messages import about, types_of
from support.peers import connected, ide, kernel
from support.stand_ins import process_state
from support.waiting import call_on_broker, wait_until_blocking

from . import workbook_data as data

TABLES = ("workbook_modules", "published_functions", "workbook_packages", "workbook_installed_packages",
          "workbook_python_paths", "package_errors", "event_definitions", "workbook_tree",
          "registered_handlers", "win32_registered_handlers")


@pytest.fixture(autouse=True)
def kernels_do_nothing_on_connect(quiet):
    quiet("on_kernel_connection")


def filed(broker, workbook):
    """The workbook's entry in each table the add-in's work fills (the objects themselves)."""
    return broker.call(lambda: {name: getattr(broker.manager, name).get(workbook) for name in TABLES})


def workbook_addin(broker, workbook, name=None, silent=(), replies=None):
    """The workbook's fake add-in holding `workbook_data`; `silent` request types go unanswered,
    `replies` maps request types to the reply sent instead."""
    peer = FakeAddin(broker.base_url, workbook, name=name, **copy.deepcopy(data.addin_state()))
    for request_type in silent:
        peer.script(request_type, silent=True)
    for request_type, reply in (replies or {}).items():
        peer.script(request_type, reply=reply)
    return peer


async def shown_to_ide(broker, workbook, addin_peer, with_kernel=False):
    """Connects an IDE (its own connect-time work done first), the kernel when asked, and the add-in;
    returns the IDE's messages about the workbook, the add-in's messages and the workbook's filed kernel
    process, as they are once the IDE was shown the workbook."""
    async with contextlib.AsyncExitStack() as stack:
        viewer = await stack.enter_async_context(ide(broker))
        await viewer.wait_for("workbook_list")
        if with_kernel:
            await stack.enter_async_context(kernel(broker, workbook))
        await stack.enter_async_context(connected(addin_peer))
        await viewer.wait_for("workbook_connected", about(workbook))
        kernel_process = await call_on_broker(broker, broker.manager.kernel_processes.get, workbook)
        return viewer.messages_of(None, about(workbook)), list(addin_peer.received), kernel_process


def test_addin_connect_files_its_workbook_and_shows_it(broker, workbook):
    """With the kernel connected: four requests in order, everything filed, no kernel started,
    then the workbook list and the workbook's information to the IDE, "workbook_connected" last."""
    peer = workbook_addin(broker, workbook, name="Book.xlsx")
    shown, requests, started = asyncio.run(shown_to_ide(broker, workbook, peer, with_kernel=True))

    assert types_of(requests) == ["ping"] + REQUEST_TYPES
    assert all(list(request) == ["type", "request_id", "requestId"] for request in requests[1:])

    tables = filed(broker, workbook)
    assert tables["workbook_modules"] == data.MODULES
    assert tables["published_functions"] == data.PUBLISHED
    assert tables["workbook_packages"] == data.PACKAGES_FILED
    assert tables["workbook_installed_packages"] is tables["workbook_packages"]
    assert tables["workbook_python_paths"] == data.PATHS_FILED
    assert tables["package_errors"] == {}
    assert tables["event_definitions"] == data.EVENTS["events_definition"]
    assert tables["workbook_tree"] == data.EVENTS["events_tree"]
    assert tables["registered_handlers"] == data.REGISTERED_FILED
    assert tables["win32_registered_handlers"] == data.COM_REGISTERED_FILED
    assert started is None

    assert types_of(shown) == ["workbook_list"] + INFO_TYPES
    entry = next(e for e in shown[0]["workbooks"] if e["id"] == workbook)
    assert entry == {"id": workbook, "name": "Book.xlsx", "modules": data.MODULES}
    view, functions, packages, connected = shown[1:]
    sheet = view["view_model"][0]["children"][0]
    assert sheet["events"][0]["python_function"] == "calc.on_change"
    assert functions["functions"] == data.PUBLISHED
    assert packages == {"type": "workbook_packages_update", "workbook_id": workbook, "packages": data.PACKAGES_FILED,
                        "python_paths": data.PATHS_FILED, "package_errors": {}}
    assert connected == {"type": "workbook_connected", "workbook_id": workbook, "modules": data.MODULES,
                         "name": "Book.xlsx"}


def test_silent_addin_leaves_empty_state_and_still_gets_its_kernel(broker, workbook, stand_ins, module_values,
                                                                     broker_log):
    module_values(ADDIN_REQUEST_TIMEOUT=0.3)
    stand_ins.use("serve")
    broker.call(broker.manager.workbook_modules.__setitem__, workbook, {"old": "x = 1"})

    peer = workbook_addin(broker, workbook, silent=REQUEST_TYPES)
    shown, _, started = asyncio.run(shown_to_ide(broker, workbook, peer))

    assert filed(broker, workbook) == {
        "workbook_modules": {}, "published_functions": [], "workbook_packages": [], "workbook_installed_packages": [],
        "workbook_python_paths": [], "package_errors": {}, "event_definitions": {}, "workbook_tree": {},
        "registered_handlers": {}, "win32_registered_handlers": {}}
    assert types_of(shown) == ["workbook_list"] + INFO_TYPES
    assert len([w for w in broker_log.warnings() if workbook in w and "Timeout" in w]) == 4
    assert started is not None and stand_ins.record(workbook, started.pid)


@pytest.mark.parametrize(
    "request_type, reply, warning, table, expected",
    [
        ("get_functions_request", {"functions": {"not": "a list"}}, "Ignored the functions", "published_functions", []),
        ("get_functions_request", {"functions": 7}, "Ignored the functions", "published_functions", []),
        ("get_packages_request", {"packages": [{"name": "a"}, "junk", 3], "python_paths": ["/p"]},
         "Skipped 2 package entries", "workbook_packages", [{"name": "a", "status": "pending"}]),
        ("get_packages_request", {"packages": "numpy", "python_paths": ["/p"]}, "Ignored the package list",
         "workbook_packages", []),
        ("get_packages_request", {"packages": [], "python_paths": {"a": "/p"}}, "Ignored the python paths",
         "workbook_python_paths", []),
        ("get_packages_request", {"packages": None}, "Ignored the packages", "workbook_packages", []),
        ("get_events_request", {"events_registered": ["Sheet1"]}, "Ignored the events_registered",
         "registered_handlers", {}),
        ("get_events_request", {"events_registered": {"Sheet1": {"events": {"onChanged": {}}}}},
         "events_registered", "registered_handlers", {}),
        ("get_events_request", {"events_tree": "tree"}, "Ignored the events_tree", "workbook_tree", {}),
        ("get_events_request", {"events_definition": 5}, "Ignored the events", "event_definitions", {}),
    ],
)
def test_malformed_reply_is_skipped_and_the_kernel_still_starts(broker, workbook, stand_ins, broker_log,
                                                                 request_type, reply, warning, table, expected):
    stand_ins.use("serve")

    peer = workbook_addin(broker, workbook, replies={request_type: reply})
    _, _, started = asyncio.run(shown_to_ide(broker, workbook, peer))

    tables = filed(broker, workbook)
    assert tables[table] == expected
    assert tables["workbook_modules"] == data.MODULES
    assert [w for w in broker_log.warnings() if warning in w and workbook in w]
    assert started is not None and stand_ins.record(workbook, started.pid)


@pytest.mark.parametrize("mode, started_again", [("serve", False), ("exit", True)])
def test_kernel_started_but_not_connected_is_not_started_again(broker, workbook, stand_ins, broker_log,
                                                               mode, started_again):
    stand_ins.use(mode)
    first = broker.call(broker.manager.spawn_kernel, workbook)
    stand_ins.record(workbook, first.pid)
    if mode == "exit":
        wait_until_blocking(lambda: process_state(first.pid) in ("zombie", "gone"), "the stand-in to exit")

    _, _, filed_kernel = asyncio.run(shown_to_ide(broker, workbook, workbook_addin(broker, workbook)))

    assert (filed_kernel is not first) == started_again
    starting_line = "Kernel for workbook %s is starting; waiting for it to connect" % workbook
    assert (starting_line in broker_log.lines(logging.INFO)) != started_again
    if started_again:
        assert stand_ins.record(workbook, filed_kernel.pid)
