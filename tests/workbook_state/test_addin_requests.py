"""The requests for a workbook's modules, functions, packages and events, answered by the fake add-in."""

from __future__ import annotations

import asyncio
import logging

import pytest

from support import peers

pytestmark = pytest.mark.usefixtures("quiet_connections")

REQUESTS = {
    "modules": ("request_modules_from_addin", "get_modules_request"),
    "functions": ("request_functions_from_addin", "get_functions_request"),
    "packages": ("request_packages_from_addin", "get_packages_request"),
    "events": ("request_events_info_from_addin", "get_events_request"),
}


def ask(manager, kind, workbook):
    return getattr(manager, REQUESTS[kind][0])(workbook)


def run_against_addin(broker, on_broker, workbook, kind, reply=None, **state):
    """Asks a connected fake add-in; `reply` replaces the answer built from its state."""

    async def scenario():
        async with peers.addin(broker, workbook, **state) as addin:
            if reply is not None:
                addin.script(REQUESTS[kind][1], reply=reply, id_key="requestId")
            result = await on_broker(ask(broker.manager, kind, workbook))
            return addin, result

    return asyncio.run(scenario())


FUNCTIONS = [{"module": "m", "function": "f", "excel_name": "F", "dimension": "Scalar", "streaming": False}]
PACKAGES = [{"name": "numpy", "version": "1.26", "status": "installed"}]
EVENTS = {
    "events_registered": {"Sheet1": {"ObjectType": "Worksheet", "events": {"Change": {}}}},
    "com_events_registered": {"x": {}},
    "events_definition": {"Worksheet": ["Change"], "Workbook": ["Open"]},
    "events_tree": {"id": "root", "children": []},
}


def test_each_request_is_one_type_key_plus_the_request_ids(broker, on_broker, workbook):
    for kind, (_, request_type) in REQUESTS.items():
        addin, _ = run_against_addin(broker, on_broker, workbook, kind)
        (request,) = addin.messages_of(request_type)
        assert list(request) == ["type", "request_id", "requestId"]
        assert request["request_id"] == request["requestId"]


def test_modules_replace_the_workbooks_cache_entry(broker, manager, on_broker, workbook, broker_log):
    broker.call(manager.save_module, workbook, "old", "gone = True")
    addin, modules = run_against_addin(broker, on_broker, workbook, "modules", modules={"m": "x = 1"})
    assert modules == {"m": "x = 1"}
    # The cache entry is the reply's own map, not a merge with what was cached.
    assert manager.workbook_modules[workbook] is modules
    assert "Fetched 1 modules from workbook: " + workbook in broker_log.lines(logging.DEBUG)


def test_reply_without_modules_empties_the_entry(broker, manager, on_broker, workbook, broker_log):
    broker.call(manager.save_module, workbook, "old", "gone = True")
    _, modules = run_against_addin(broker, on_broker, workbook, "modules", reply={})
    assert modules == {} and manager.workbook_modules[workbook] == {}
    assert "Fetched 0 modules from workbook: " + workbook in broker_log.lines(logging.DEBUG)


@pytest.mark.parametrize(
    "modules, problem",
    [
        (None, "the module map is NoneType, not a map"),
        (["m"], "the module map is list, not a map"),
        ("x = 1", "the module map is str, not a map"),
        ({"good": "x = 1", "bad": 5}, "the code of module 'bad' is int, not text"),
        ({"m": None}, "the code of module 'm' is NoneType, not text"),
    ],
)
def test_modules_that_are_not_texts_are_refused_and_the_cache_is_kept(broker, manager, on_broker, workbook, broker_log, modules, problem):
    broker.call(manager.save_module, workbook, "kept", "x = 1")
    _, result = run_against_addin(broker, on_broker, workbook, "modules", reply={"modules": modules})
    assert result == {}
    assert manager.workbook_modules[workbook] == {"kept": "x = 1"}
    assert "Ignored the modules from workbook %s: %s" % (workbook, problem) in broker_log.warnings()


@pytest.mark.parametrize(
    "kind, state, expected, info",
    [
        ("functions", {"functions": FUNCTIONS}, FUNCTIONS, "Received 1 functions from addin for workbook "),
        ("functions", {}, [], "Received 0 functions from addin for workbook "),
        ("packages", {"packages": PACKAGES, "python_paths": ["C:/lib", "D:/x"]},
         {"packages": PACKAGES, "python_paths": ["C:/lib", "D:/x"]},
         "Received 1 packages and 2 python paths from addin for workbook "),
        ("events", {"events": EVENTS}, EVENTS,
         "Received 1 events_registered and 2 events_definition and 2 events_tree from addin for workbook "),
    ],
)
def test_information_from_the_addins_state(broker, on_broker, workbook, broker_log, kind, state, expected, info):
    _, result = run_against_addin(broker, on_broker, workbook, kind, **state)
    assert result == expected
    assert info + workbook in broker_log.lines(logging.INFO)


@pytest.mark.parametrize(
    "kind, reply, expected",
    [
        ("functions", {}, []),
        ("packages", {}, {"packages": [], "python_paths": []}),
        ("packages", {"python_paths": ["p"]}, {"packages": [], "python_paths": ["p"]}),
        ("events", {}, {"events_registered": {}, "com_events_registered": {}, "events_definition": {}, "events_tree": {}}),
        ("events", {"events_registered": [], "events_definition": "", "events_tree": None, "com_events_registered": 0},
         {"events_registered": {}, "com_events_registered": {}, "events_definition": {}, "events_tree": {}}),
    ],
)
def test_absent_or_false_values_take_their_defaults(broker, on_broker, workbook, kind, reply, expected):
    _, result = run_against_addin(broker, on_broker, workbook, kind, reply=reply)
    assert result == expected
    if isinstance(expected, dict):
        assert list(result) == list(expected)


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


@pytest.mark.parametrize(
    "kind, reply",
    [
        ("functions", {"functions": None}),
        ("functions", {"functions": {"f": 1}}),
        ("packages", {"packages": 3}),
        ("events", {"events_tree": 7}),
    ],
)
def test_values_of_the_wrong_kind_fail_with_a_type_error(broker, on_broker, workbook, kind, reply):
    with pytest.raises(TypeError):
        run_against_addin(broker, on_broker, workbook, kind, reply=reply)
