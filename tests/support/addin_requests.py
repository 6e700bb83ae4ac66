"""The broker's four requests to a workbook's add-in, asked of a connected fake add-in."""

from __future__ import annotations

import asyncio
import logging

import pytest

from . import peers

# What is asked: the manager's operation and the request type it sends.
REQUESTS = {
    "modules": ("request_modules_from_addin", "get_modules_request"),
    "functions": ("request_functions_from_addin", "get_functions_request"),
    "packages": ("request_packages_from_addin", "get_packages_request"),
    "events": ("request_events_info_from_addin", "get_events_request"),
}

EVENTS = {
    "events_registered": {"Sheet1": {"ObjectType": "Worksheet", "events": {"Change": {}}}},
    "com_events_registered": {"x": {}},
    "events_definition": {"Worksheet": ["Change"], "Workbook": ["Open"]},
    "events_tree": {"id": "root", "children": []},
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


# The checks every request kind passes, each feature's tests with its own table.

def check_answer_from_state(broker, on_broker, workbook, broker_log, kind, state, expected, info):
    """The add-in's state comes back as the result, and the info line counts what came."""
    _, result = run_against_addin(broker, on_broker, workbook, kind, **state)
    assert result == expected
    assert info + workbook in broker_log.lines(logging.INFO)


def check_defaults(broker, on_broker, workbook, kind, reply, expected):
    """Absent or false values of a reply take their defaults, keys in the result's own order."""
    _, result = run_against_addin(broker, on_broker, workbook, kind, reply=reply)
    assert result == expected
    if isinstance(expected, dict):
        assert list(result) == list(expected)


def check_type_error(broker, on_broker, workbook, kind, reply):
    """A reply value of the wrong kind fails the request with a TypeError."""
    with pytest.raises(TypeError):
        run_against_addin(broker, on_broker, workbook, kind, reply=reply)
