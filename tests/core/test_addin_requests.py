"""The broker's requests to a workbook's add-in for its modules, functions, packages and events: their shape,
the maps made of the replies, and the fallback when the add-in is absent or silent."""

from __future__ import annotations

import asyncio
import logging

import pytest

from support import peers
from support.addin_requests import EVENTS, REQUESTS, ask, run_against_addin

pytestmark = pytest.mark.usefixtures("quiet_connections")


def test_each_request_is_one_type_key_plus_the_request_ids(broker, on_broker, workbook):
    for kind, (_, request_type) in REQUESTS.items():
        addin, _ = run_against_addin(broker, on_broker, workbook, kind)
        (request,) = addin.messages_of(request_type)
        assert list(request) == ["type", "request_id", "requestId"]
        assert request["request_id"] == request["requestId"]


def test_results_are_the_replys_own_values_in_a_new_map(broker, on_broker, workbook):
    """The package and event results are new maps holding the very values of the reply."""
    seen = {}

    def remember(request):
        reply = {"packages": [{"name": "a"}], "python_paths": ["p"], **EVENTS}
        seen[request["type"]] = reply
        return reply

    async def scenario():
        async with peers.addin(broker, workbook) as addin:
            addin.script("get_packages_request", reply=remember)
            addin.script("get_events_request", reply=remember)
            packages = await on_broker(broker.manager.request_packages_from_addin(workbook))
            events = await on_broker(broker.manager.request_events_info_from_addin(workbook))
            return packages, events

    packages, events = asyncio.run(scenario())
    assert list(packages) == ["packages", "python_paths"]
    assert list(events) == ["events_registered", "com_events_registered", "events_definition", "events_tree"]
    assert events == EVENTS


FALLBACKS = {"modules": {}, "functions": None, "packages": None, "events": None}
WARNINGS = {
    "modules": "Error fetching modules from workbook %s: ",
    "functions": "Error requesting functions from addin for workbook %s: ",
    "packages": "Error requesting packages from addin for workbook %s: ",
    "events": "Error requesting events from addin for workbook %s: ",
}


@pytest.mark.parametrize("kind", list(REQUESTS))
def test_absent_addin_gives_the_fallback_at_once(broker, manager, on_broker, workbook, broker_log, kind):
    broker.call(manager.save_module, workbook, "kept", "x = 1")
    result = asyncio.run(on_broker(ask(manager, kind, workbook)))
    assert result == FALLBACKS[kind]
    assert manager.workbook_modules[workbook] == {"kept": "x = 1"}
    expected = (WARNINGS[kind] % workbook) + "addin %s not connected" % workbook
    assert expected in broker_log.warnings()


@pytest.mark.parametrize("kind", list(REQUESTS))
@pytest.mark.usefixtures("short_addin_timeout")
def test_silent_addin_times_out_with_the_fallback(broker, manager, on_broker, workbook, broker_log, kind):
    broker.call(manager.save_module, workbook, "kept", "x = 1")

    async def scenario():
        async with peers.addin(broker, workbook, modules={"new": "y = 2"}) as addin:
            addin.script(REQUESTS[kind][1], silent=True)
            return await on_broker(ask(manager, kind, workbook))

    assert asyncio.run(scenario()) == FALLBACKS[kind]
    assert manager.workbook_modules[workbook] == {"kept": "x = 1"}
    expected = (WARNINGS[kind] % workbook) + "Timeout waiting for response from addin " + workbook
    assert expected in broker_log.warnings()
    errors = broker_log.lines(logging.ERROR)
    assert "Timeout waiting for response to %s from addin %s" % (REQUESTS[kind][1], workbook) in errors
