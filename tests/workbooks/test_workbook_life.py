"""The whole life of a workbook through the running host with the real kernel program: the add-in
connects and is asked for its workbook, its kernel starts and connects, gets its modules and search
paths, its packages are installed, the add-in gets its functions and event configuration, the IDE sees
the workbook, a spreadsheet call returns its value, and the add-in's departure ends the kernel."""

from __future__ import annotations

import asyncio
import uuid

import pytest

from support import FakeAddin
from support.connect_tasks import REQUEST_TYPES
from support.messages import about, types_of
from support.package_factory import make_wheel, pip_works, use_package_manager
from support.peers import connected, ide
from support.waiting import on_broker, wait_on_broker

# Seconds for the steps that wait on the kernel process or on pip.
SLOW = 120.0


pytestmark = pytest.mark.skipif(not pip_works(), reason="pip is not available to this interpreter")


@pytest.fixture
def workbook_package(broker, monkeypatch, tmp_path, isolated_pip):
    """A made distribution, installed offline by a real package manager rooted in the test's folder."""
    name = "vxlife" + uuid.uuid4().hex[:8]
    distributions = tmp_path / "distributions"
    distributions.mkdir()
    make_wheel(distributions, name, "1.5")
    use_package_manager(broker, monkeypatch, tmp_path / "home", distributions)
    return name


def test_whole_life_of_a_workbook_with_the_real_kernel(broker, workbook, workbook_package, tmp_path):
    library = tmp_path / "library"
    library.mkdir()
    helper = "life_helper_" + uuid.uuid4().hex[:8]
    (library / (helper + ".py")).write_text("def triple(x):\n    return 3 * x\n")
    calc = ("import %s\nimport %s\n\n"
            "def double(x):\n    return 2 * x\n\n"
            "def triple(x):\n    return %s.triple(x)\n\n"
            "def package_version():\n    return %s.VERSION\n") % (helper, workbook_package, helper, workbook_package)
    peer = FakeAddin(
        broker.base_url, workbook, name="Life.xlsx",
        modules={"calc": calc},
        functions=[{"module": "calc", "function": "double", "excel_name": "DOUBLE"}],
        packages=[{"name": workbook_package, "version": "1.5", "status": "installed"}],
        python_paths=[str(library)],
        events={"events_registered": {"Sheet1": {"ObjectType": "Worksheet", "events": {
            "onChanged": {"module_name": "calc", "function_name": "double"}}}}},
    )
    manager = broker.manager

    async def kernel_call(function, args):
        """A call sent straight to the kernel: no code sync before it, so it runs what the kernel got."""
        call = {"type": "custom_function_call", "module_name": "calc", "function_name": function, "args": args}
        return await on_broker(broker, manager.send_and_wait_response("kernel", workbook, call, 30.0))

    async def life():
        async with ide(broker) as viewer:
            await viewer.wait_for("workbook_list")
            async with connected(peer):
                for request_type in REQUEST_TYPES:
                    await peer.wait_for(request_type)
                process = await wait_on_broker(broker, lambda: manager.kernel_processes.get(workbook), "the kernel to start")
                await wait_on_broker(broker, lambda: manager.get_connection("kernel", workbook), "the kernel to connect", SLOW)

                functions = await peer.wait_for("sync_custom_functions", timeout=SLOW)
                config = await peer.wait_for("save_event_config_request")
                await viewer.wait_for("workbook_connected", about(workbook))
                await viewer.wait_for("log_to_console",
                                      lambda m: m["content"] == "Kernell connected for workbook Life.xlsx")
                direct = [await kernel_call("triple", [14]), await kernel_call("package_version", [])]

                await peer.send({"type": "function_execution", "module_name": "calc", "function_name": "double",
                                 "args": [21], "request_id": "life-call"})
                spreadsheet_result = await peer.wait_for(
                    "function_execution_result", lambda m: m.get("request_id") == "life-call", timeout=SLOW)
                to_addin = list(peer.received)

            departed = await viewer.wait_for("workbook_disconnected", about(workbook))
            await wait_on_broker(broker, lambda: manager.get_connection("kernel", workbook) is None,
                        "the ended kernel's connection to leave", SLOW)
            return (process, functions, config, direct, spreadsheet_result, to_addin, departed,
                    viewer.messages_of(None, about(workbook)))

    process, functions, config, direct, spreadsheet_result, to_addin, departed, shown = asyncio.run(life())

    # The add-in was asked for its workbook first, then got its functions and event configuration.
    asked = [t for t in types_of(to_addin) if t in REQUEST_TYPES + ["sync_custom_functions", "save_event_config_request"]]
    assert asked == REQUEST_TYPES + ["sync_custom_functions", "save_event_config_request"]
    assert functions["functions"] == [{"module": "calc", "function": "double", "excel_name": "DOUBLE",
                                       "parameters": [{"name": "x", "type": "any"}],
                                       "dimension": "Scalar", "streaming": False}]
    assert config["save"] is False
    assert config["config"]["Sheet1"]["events"]["onChanged"]["function_name"] == "double"

    # The kernel received its modules, its search path and its installed package.
    assert [(reply["type"], reply["result"]) for reply in direct] == [("execution_result", 42),
                                                                      ("execution_result", "1.5")]
    assert broker.call(lambda: manager.workbook_packages[workbook][0]["status"]) == "installed"

    # The IDE was shown the workbook, then told it left.
    shown_types = types_of(shown)
    assert shown_types.index("workbook_list") < shown_types.index("workbook_connected")
    assert shown_types[-1] == "workbook_disconnected" and departed["workbook_id"] == workbook

    # The departure ended the kernel process.
    assert broker.call(manager.kernel_processes.get, workbook) is None
    assert process.wait(timeout=SLOW) is not None

    # A spreadsheet call returns its value.
    assert spreadsheet_result["status"] == "success" and spreadsheet_result["result"] == 42
