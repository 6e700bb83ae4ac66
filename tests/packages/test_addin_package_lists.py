"""The package lists of the add-in: what the conversion makes of them, and a list the add-in sends unasked,
which is accepted and left alone."""

from __future__ import annotations

import asyncio
import logging

import pytest

from support import FakeAddin, FakeIde, FakeKernel
from support.handlers import run_handler
from support.messages import for_workbook, types_of
from support.peers import connected_in_order

# These tests check exactly what each peer receives; the connect-time work would ask the add-in
# for its whole state and push it to the IDE and the kernel under them.
pytestmark = pytest.mark.usefixtures("quiet_connections")


def test_package_conversion_marks_every_entry_pending_in_place(broker, quastor):
    packages = [{"name": "numpy", "version": "1.0", "status": "installed"}, {"name": "pandas", "version": ""}]
    paths = ["/opt/lib", {"path": "/opt/other"}]
    message = {"packages": packages, "python_paths": paths}

    result = broker.call(quastor.get_pacakages_and_python_paths_from_addin_message, message)

    assert isinstance(result, tuple) and len(result) == 2
    assert result[0] is packages and result[1] is paths
    assert packages == [{"name": "numpy", "version": "1.0", "status": "pending"},
                        {"name": "pandas", "version": "", "status": "pending"}]


def test_package_conversion_gives_new_empty_lists_for_missing_keys(broker, quastor):
    first = broker.call(quastor.get_pacakages_and_python_paths_from_addin_message, {})
    second = broker.call(quastor.get_pacakages_and_python_paths_from_addin_message, {})
    assert first == ([], [])
    assert first[0] is not second[0] and first[0] is not first[1]


def test_package_conversion_refuses_an_entry_that_is_not_a_map(broker, quastor):
    packages = [{"name": "a"}, "junk", {"name": "b"}]
    with pytest.raises(TypeError):
        broker.call(quastor.get_pacakages_and_python_paths_from_addin_message, {"packages": packages})
    assert packages == [{"name": "a", "status": "pending"}, "junk", {"name": "b"}]


@pytest.mark.parametrize("message", [None, ["packages"], {"packages": None}, {"packages": 3}])
def test_package_conversion_refuses_what_it_cannot_walk(broker, quastor, message):
    with pytest.raises(TypeError) as raised:
        broker.call(quastor.get_pacakages_and_python_paths_from_addin_message, message)
    if not isinstance(message, dict):
        assert "message" in str(raised.value)


def test_a_package_list_is_accepted_and_changes_nothing(broker, workbook, broker_log, stored, table):
    packages = [{"name": "numpy", "version": "1.0", "status": "installed"}]
    stored("workbook_packages", workbook, packages)
    stored("workbook_python_paths", workbook, ["/opt/lib"])
    message = {"type": "client_sync_packages", "packages": [{"name": "pandas", "version": "", "status": "x"}],
               "python_paths": ["/elsewhere"]}

    async def scenario():
        addin, kernel, ide = (FakeAddin(broker.base_url, workbook), FakeKernel(broker.base_url, workbook),
                              FakeIde(broker.base_url))
        async with connected_in_order(addin, kernel, ide):
            await addin.send(message)
            await addin.send({"type": "workbook_name_changed", "new_name": "marker"})
            await ide.wait_for("workbook_name_changed", for_workbook(workbook))
            return types_of(addin.received), types_of(kernel.received), [
                m for m in ide.received if m.get("workbook_id") == workbook]

    to_addin, to_kernel, to_ide = asyncio.run(scenario())
    assert to_addin == ["ping"] and to_kernel == ["ping"]
    assert types_of(to_ide) == ["workbook_name_changed"]
    assert table("workbook_packages", workbook) == [{"name": "numpy", "version": "1.0", "status": "installed"}]
    assert table("workbook_python_paths", workbook) == ["/opt/lib"]
    # Routed to its handler (no "No handler for" warning), which writes nothing.
    assert broker_log.lines(logging.WARNING) == []
    assert [line for line in broker_log.lines() if "package" in line.lower()] == [
        "[TIMING] Received from addin: type=client_sync_packages, request_id=N/A"]


@pytest.mark.parametrize("handler", ["handle_client_sync_packages"])
def test_the_handlers_refuse_arguments_of_the_wrong_kind(broker, workbook, handler):
    assert str(run_handler(broker, handler, workbook, [])) == "%s() argument 'message' must be dict, not list" % handler
    assert str(run_handler(broker, handler, 3, {})) == "%s() argument 'client_id' must be str, not int" % handler
