"""The IDE's module operations, with the workbook (through its add-in) as the source of truth."""

from __future__ import annotations

import asyncio
import logging

import pytest

from support import FakeAddin, FakeIde, FakeKernel
from support.calls import call, wait_results
from support.peers import connected_in_order
from support.waiting import wait_until

# These tests drive the module cache and the kernel themselves; the connect-time work would ask
# the add-in for its whole state and push modules to the kernel under them.
pytestmark = pytest.mark.usefixtures("quiet_connections")


def cached(broker, workbook, name):
    return broker.call(broker.manager.get_module, workbook, name)


def cache_of(broker, workbook):
    return broker.call(lambda: dict(broker.manager.workbook_modules.get(workbook, {})))


class HoldingAddin(FakeAddin):
    """An add-in that holds back its answer to the save of some codes until the test releases it."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.held = {}

    def hold_save_of(self, code):
        self.held[code] = asyncio.Event()

    def release(self, code):
        self.held[code].set()

    async def on_message(self, message):
        gate = self.held.get(message.get("code")) if message.get("type") == "save_module_request" else None
        if gate is not None:
            await gate.wait()
        await super().on_message(message)


def test_save_module_stores_in_the_workbook_then_cache_kernel_and_every_ide(broker, workbook):
    request = {"type": "save_module", "workbook_id": workbook, "module_name": "calc", "code": "X = 1",
               "editor": "tab-3"}

    async def scenario():
        addin = FakeAddin(broker.base_url, workbook)
        kernel = FakeKernel(broker.base_url, workbook, auto_answer=False)
        ide, other_ide = FakeIde(broker.base_url), FakeIde(broker.base_url, "second_ide")
        async with connected_in_order(addin, kernel, ide, other_ide):
            await ide.send(request)
            saved = await ide.wait_for("module_saved")
            await other_ide.wait_for("module_saved")
            return saved, await kernel.wait_for("update_module"), dict(addin.modules), addin.received

    saved, at_kernel, stored, at_addin = asyncio.run(scenario())
    assert saved == {"type": "module_saved", "workbook_id": workbook, "module_name": "calc", "success": True}
    assert list(at_kernel.items()) == [("type", "update_module"), ("workbook_id", workbook),
                                       ("module_name", "calc"), ("code", "X = 1"), ("editor", "tab-3")]
    assert stored == {"calc": "X = 1"}
    assert [m for m in at_addin if m["type"] == "save_module_request"][0]["code"] == "X = 1"
    assert cached(broker, workbook, "calc") == "X = 1"


def test_save_module_without_addin_still_updates_cache_and_kernel_and_reports_failure(broker, workbook, broker_log):
    async def scenario():
        kernel, ide = FakeKernel(broker.base_url, workbook, auto_answer=False), FakeIde(broker.base_url)
        async with connected_in_order(kernel, ide):
            await ide.send({"type": "save_module", "workbook_id": workbook, "module_name": "calc", "code": "Y"})
            return await ide.wait_for("module_saved"), await kernel.wait_for("update_module")

    saved, at_kernel = asyncio.run(scenario())
    assert saved["success"] is False
    assert at_kernel["code"] == "Y"
    assert cached(broker, workbook, "calc") == "Y"
    assert any(line.startswith("Error saving module to workbook " + workbook) for line in broker_log.warnings())


def test_update_module_reaches_cache_and_kernel_and_saves_to_the_workbook_in_the_background(broker, workbook):
    async def scenario():
        addin = FakeAddin(broker.base_url, workbook)
        kernel = FakeKernel(broker.base_url, workbook, auto_answer=False)
        ide = FakeIde(broker.base_url)
        async with connected_in_order(addin, kernel, ide):
            await ide.send({"type": "update_module", "workbook_id": workbook, "module_name": "calc"})
            at_kernel = await kernel.wait_for("update_module")
            await addin.wait_for("save_module_request")
            return at_kernel, addin.messages_of("save_module_request")[0], [m["type"] for m in ide.received]

    at_kernel, save_request, at_ide = asyncio.run(scenario())
    assert at_kernel == {"type": "update_module", "workbook_id": workbook, "module_name": "calc"}  # no "code"
    assert save_request["code"] == ""
    assert cached(broker, workbook, "calc") == ""
    assert at_ide == ["ping"]  # no answer to a live edit


@pytest.mark.parametrize("later_write", ["update_module", "save_module", "delete_module"])
def test_a_late_confirmation_of_a_live_edit_does_not_bring_back_older_code(broker, workbook, broker_log,
                                                                           later_write):
    """The cache keeps what the IDE wrote last, whenever the workbook confirms earlier saves."""
    newest = None if later_write == "delete_module" else "V = 2"

    async def scenario():
        addin = HoldingAddin(broker.base_url, workbook)
        addin.hold_save_of("V = 1")
        kernel = FakeKernel(broker.base_url, workbook)
        ide = FakeIde(broker.base_url)
        async with connected_in_order(addin, kernel, ide):
            await ide.send({"type": "update_module", "workbook_id": workbook, "module_name": "m", "code": "V = 1"})
            await addin.wait_for("save_module_request", lambda m: m["code"] == "V = 1")
            second = {"type": later_write, "workbook_id": workbook, "module_name": "m"}
            if newest is not None:
                second["code"] = newest
            await ide.send(second)
            if later_write == "update_module":
                await kernel.wait_for("update_module", lambda m: m.get("code") == newest)
                await wait_until(lambda: any(m["type"] == "save_module_response" for m in addin.sent),
                                 "the second save's answer")
            else:
                await ide.wait_for("module_saved" if later_write == "save_module" else "module_deleted")
            addin.release("V = 1")
            # The late confirmation is applied once the broker logs the confirmed save.
            await wait_until(lambda: sum(line.startswith("Saved module 'm' to workbook") for line in
                                         broker_log.lines(logging.DEBUG)) >= (1 if newest is None else 2),
                             "the late confirmation")
            after_confirmation = cached(broker, workbook, "m")
            # The next function call syncs the kernel from the cache.
            request = call("m", "f")
            await addin.send(request)
            await wait_results(addin, [request["request_id"]])
            return after_confirmation, [m.get("code") for m in kernel.messages_of("update_module")]

    after_confirmation, kernel_codes = asyncio.run(scenario())
    assert after_confirmation == newest
    assert kernel_codes[-1] == ("V = 2" if newest else "V = 1")
    if newest is None:
        assert "m" not in cache_of(broker, workbook)


def test_delete_module_deletes_in_workbook_cache_kernel_and_sync_hash(broker, workbook):
    broker.call(broker.manager.save_module, workbook, "calc", "X = 1")
    broker.call(broker.manager.save_module, workbook, "keep", "K = 1")

    async def scenario():
        addin = FakeAddin(broker.base_url, workbook, modules={"calc": "X = 1"})
        kernel = FakeKernel(broker.base_url, workbook)
        ide = FakeIde(broker.base_url)
        async with connected_in_order(addin, kernel, ide):
            first = call()
            await addin.send(first)
            await wait_results(addin, [first["request_id"]])
            hashes_before = broker.call(lambda: dict(broker.manager._synced_hashes[workbook]))
            await ide.send({"type": "delete_module", "workbook_id": workbook, "module_name": "calc"})
            deleted = await ide.wait_for("module_deleted")
            at_kernel = await kernel.wait_for("delete_module")
            hashes_after = broker.call(lambda: dict(broker.manager._synced_hashes[workbook]))
            # Stored again with the same code, the module reaches the kernel again.
            broker.call(broker.manager.save_module, workbook, "calc", "X = 1")
            second = call()
            await addin.send(second)
            await wait_results(addin, [second["request_id"]])
            updates = [m["module_name"] for m in kernel.messages_of("update_module")]
            return deleted, at_kernel, hashes_before, hashes_after, dict(addin.modules), updates

    deleted, at_kernel, before, after, stored, updates = asyncio.run(scenario())
    assert deleted == {"type": "module_deleted", "workbook_id": workbook, "module_name": "calc", "success": True}
    assert at_kernel == {"type": "delete_module", "workbook_id": workbook, "module_name": "calc"}
    assert set(before) == {"calc", "keep"} and set(after) == {"keep"}
    assert stored == {}
    assert updates == ["calc", "keep", "calc"]


def test_delete_of_an_uncached_module_still_reaches_workbook_kernel_and_ides(broker, workbook):
    async def scenario():
        addin = FakeAddin(broker.base_url, workbook)
        addin.script("delete_module_request", reply={"success": False})
        kernel, ide = FakeKernel(broker.base_url, workbook), FakeIde(broker.base_url)
        async with connected_in_order(addin, kernel, ide):
            await ide.send({"type": "delete_module", "workbook_id": workbook, "module_name": "ghost"})
            return (await ide.wait_for("module_deleted"), await kernel.wait_for("delete_module"),
                    addin.messages_of("delete_module_request"))

    deleted, at_kernel, asked = asyncio.run(scenario())
    assert deleted["success"] is False
    assert at_kernel["module_name"] == "ghost" and len(asked) == 1


def test_list_and_get_all_answer_from_the_cache_in_cache_order(broker, workbook):
    for name, code in [("b", "B"), ("a", "A")]:
        broker.call(broker.manager.save_module, workbook, name, code)

    async def scenario():
        addin, ide = FakeAddin(broker.base_url, workbook), FakeIde(broker.base_url)
        async with connected_in_order(addin, ide):
            await ide.send({"type": "list_modules", "workbook_id": workbook})
            await ide.send({"type": "get_all_modules", "workbook_id": workbook})
            return (await ide.wait_for("module_list"), await ide.wait_for("all_modules"),
                    [m["type"] for m in addin.received])

    listed, everything, at_addin = asyncio.run(scenario())
    assert listed == {"type": "module_list", "workbook_id": workbook, "modules": ["b", "a"]}
    assert list(everything["modules"].items()) == [("b", "B"), ("a", "A")]
    assert at_addin == ["ping"]  # the workbook is not asked


def test_list_and_get_all_of_an_unknown_workbook_answer_empty_and_create_nothing(broker, workbook):
    async def scenario():
        async with connected_in_order(FakeIde(broker.base_url)) as ide:
            await ide.send({"type": "list_modules", "workbook_id": workbook})
            await ide.send({"type": "get_all_modules", "workbook_id": workbook})
            return await ide.wait_for("module_list"), await ide.wait_for("all_modules")

    listed, everything = asyncio.run(scenario())
    assert listed["modules"] == [] and everything["modules"] == {}
    assert broker.call(lambda: workbook in broker.manager.workbook_modules) is False


@pytest.mark.parametrize("cached_code, in_workbook, expected, asks_workbook", [
    ("", "W = 1", "", False),            # an empty text is a module found
    ("C = 1", "W = 1", "C = 1", False),
    (None, "W = 1", "W = 1", True),      # loaded from the workbook, and cached
    (None, None, None, True),
])
def test_get_module_answers_from_cache_else_from_the_workbook(broker, workbook, cached_code, in_workbook,
                                                              expected, asks_workbook):
    if cached_code is not None:
        broker.call(broker.manager.save_module, workbook, "m", cached_code)

    async def scenario():
        addin = FakeAddin(broker.base_url, workbook, modules={"m": in_workbook} if in_workbook else {})
        ide, other_ide = FakeIde(broker.base_url), FakeIde(broker.base_url, "second_ide")
        async with connected_in_order(addin, ide, other_ide):
            await ide.send({"type": "get_module", "workbook_id": workbook, "module_name": "m"})
            await other_ide.wait_for("module_content")
            return await ide.wait_for("module_content"), bool(addin.messages_of("load_module_request"))

    content, asked = asyncio.run(scenario())
    assert content == {"type": "module_content", "workbook_id": workbook, "module_name": "m", "code": expected}
    assert asked is asks_workbook
    assert cached(broker, workbook, "m") == expected


MISSING_FIELDS = [
    ({"type": "execution_request"}, "Received execution_request from IDE without workbook_id"),
    ({"type": "run_module", "module_name": "m", "function_name": "f"},
     "Received run_module from IDE without workbook_id"),
    ({"type": "run_module", "workbook_id": "W", "function_name": "f"},
     "Received run_module from IDE without module_name"),
    ({"type": "run_module", "workbook_id": "W", "module_name": "m", "function_name": ""},
     "Received run_module from IDE without function_name"),
    ({"type": "update_module", "workbook_id": "W", "code": "x"},
     "Received update_module from IDE without workbook_id or module_name"),
    ({"type": "save_module", "module_name": "m", "code": "x"},
     "Received save_module from IDE without workbook_id or module_name"),
    ({"type": "delete_module", "workbook_id": "W", "module_name": None},
     "Received delete_module from IDE without workbook_id or module_name"),
    ({"type": "list_modules", "workbook_id": ""}, "Received list_modules from IDE without workbook_id"),
    ({"type": "get_module", "workbook_id": "W"}, "Received get_module from IDE without workbook_id or module_name"),
    ({"type": "get_all_modules"}, "Received get_all_modules from IDE without workbook_id"),
    ({"type": "run_module", "workbook_id": "W", "module_name": "class", "function_name": "f"},
     "Invalid module name 'class': Python keyword not allowed: class"),
    ({"type": "run_module", "workbook_id": "W", "module_name": "m" * 257, "function_name": "f"},
     "Invalid module name '%s': Name too long (max 256 characters)" % ("m" * 257)),
    ({"type": "run_module", "workbook_id": "W", "module_name": "m", "function_name": "a..b"},
     "Invalid function name 'a..b': Name contains empty parts"),
]


@pytest.mark.parametrize("request_, warning", MISSING_FIELDS)
def test_an_incomplete_or_invalid_request_is_dropped_with_a_warning(broker, workbook, broker_log, request_, warning):
    request_ = {key: (workbook if value == "W" else value) for key, value in request_.items()}

    async def scenario():
        addin = FakeAddin(broker.base_url, workbook)
        kernel, ide = FakeKernel(broker.base_url, workbook), FakeIde(broker.base_url)
        async with connected_in_order(addin, kernel, ide):
            await ide.send(request_)
            await wait_until(lambda: warning in broker_log.warnings(), "the warning")
            # A later message on the same connection shows that nothing went out before it.
            await ide.send({"type": "execution_request", "workbook_id": workbook, "marker": True})
            await kernel.wait_for("execution_request", lambda m: m.get("marker"))
            return ([m["type"] for m in kernel.received], [m["type"] for m in ide.received],
                    [m["type"] for m in addin.received])

    at_kernel, at_ide, at_addin = asyncio.run(scenario())
    assert at_kernel == ["ping", "execution_request"]
    assert at_ide == ["ping"] and at_addin == ["ping"]


def test_run_module_and_execution_request_reach_the_kernel_unchanged(broker, workbook, broker_log):
    run = {"type": "run_module", "workbook_id": workbook, "module_name": "pkg.mod", "function_name": "main",
           "request_id": "x", "extra": [1]}
    execution = {"type": "execution_request", "workbook_id": workbook, "code": "print(1)"}

    async def scenario():
        kernel, ide = FakeKernel(broker.base_url, workbook), FakeIde(broker.base_url)
        async with connected_in_order(kernel, ide):
            await ide.send(run)
            await ide.send(execution)
            return await kernel.wait_for("run_module"), await kernel.wait_for("execution_request")

    got_run, got_execution = asyncio.run(scenario())
    assert got_run == run and got_execution == execution
    assert ("[BusinessLayer] Routing run_module to kernel: pkg.mod.main (workbook_id=%s)" % workbook
            in broker_log.lines(logging.INFO))


@pytest.mark.parametrize("message_type", ["update_module", "save_module"])
def test_a_module_write_with_code_that_is_not_text_changes_nothing(broker, workbook, message_type):
    async def run():
        return await getattr(broker.quastor, "handle_" + message_type)(
            "main_ide", {"type": message_type, "workbook_id": workbook, "module_name": "m", "code": None})

    with pytest.raises(TypeError, match="save_module_to_addin\\(\\) argument 'code' must be str"):
        broker.run(run())
    assert cache_of(broker, workbook) == {}
