"""Both roads together with the real kernel program: the IDE writes a module, the spreadsheet calls it."""

from __future__ import annotations

import asyncio

import pytest

from support import FakeAddin, FakeIde
from support.calls import call, wait_results
from support.peers import connected_in_order
from support.waiting import wait_until

# These tests drive the module cache and the kernel themselves; the connect-time work would ask
# the add-in for its whole state and push modules to the kernel under them.
pytestmark = pytest.mark.usefixtures("quiet_connections")


def version(factor):
    return "def scale(x):\n    return %d * x\n" % factor


async def spreadsheet_call(addin, *args):
    request = call("book_functions", "scale", args=list(args))
    await addin.send(request)
    return (await wait_results(addin, [request["request_id"]]))[request["request_id"]]


def test_each_saved_version_of_a_module_is_what_the_next_call_runs(broker, workbook, kernels):
    kernels.append(workbook)

    async def scenario():
        addin, ide = FakeAddin(broker.base_url, workbook), FakeIde(broker.base_url)
        async with connected_in_order(addin, ide):
            await addin.send({"type": "spawn_kernel"})
            await wait_until(lambda: broker.call(broker.manager.get_connection, "kernel", workbook),
                             "the workbook's kernel to connect")
            outcomes = []

            save = {"type": "save_module", "workbook_id": workbook, "module_name": "book_functions",
                    "code": version(2)}
            await ide.send(save)
            saved = await ide.wait_for("module_saved")
            outcomes.append((saved["success"], await spreadsheet_call(addin, 21)))

            await ide.send(dict(save, code=version(3)))
            await ide.wait_for_count("module_saved", 2)
            outcomes.append((True, await spreadsheet_call(addin, 21)))

            # A live edit: no answer to the IDE, and the next call already runs it.
            await ide.send({"type": "update_module", "workbook_id": workbook, "module_name": "book_functions",
                            "code": version(4)})
            outcomes.append((True, await spreadsheet_call(addin, 21)))
            await wait_until(lambda: addin.modules.get("book_functions") == version(4),
                             "the live edit to be stored in the workbook")
            return outcomes, dict(addin.modules)

    outcomes, stored = asyncio.run(scenario())
    assert [(ok, result["status"], result["result"]) for ok, result in outcomes] == [
        (True, "success", 42), (True, "success", 63), (True, "success", 84)]
    assert stored == {"book_functions": version(4)}


def test_a_failing_function_reports_its_error_to_the_spreadsheet(broker, workbook, kernels):
    kernels.append(workbook)
    broker.call(broker.manager.save_module, workbook, "book_functions",
                "def scale(x):\n    raise ValueError('no scale for %r' % (x,))\n")

    async def scenario():
        async with connected_in_order(FakeAddin(broker.base_url, workbook)) as addin:
            await addin.send({"type": "spawn_kernel"})
            await wait_until(lambda: broker.call(broker.manager.get_connection, "kernel", workbook),
                             "the workbook's kernel to connect")
            return await spreadsheet_call(addin, 7)

    result = asyncio.run(scenario())
    assert result["status"] == "error"
    assert result["error"]["type"] == "ValueError" and result["error"]["message"] == "no scale for 7"
    assert list(result) == ["type", "request_id", "status", "error", "logs"]
