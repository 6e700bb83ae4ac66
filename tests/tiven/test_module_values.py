"""The client module's values: the connection settings that every connect
reads (PING_INTERVAL, PING_TIMEOUT, CLOSE_TIMEOUT, MAX_INCOMING_MESSAGE) and
the published names (`logger`, `OutputLevel`) read through the module at each
use, so that a host or a test can replace them at run time."""
from __future__ import annotations

import logging
from types import SimpleNamespace

import pytest

from support.ide.qt_wait import wait_until

from .client_helpers import run_handler, starting, wait_connected

DEFAULTS = {"PING_INTERVAL": 20.0, "PING_TIMEOUT": 60.0, "CLOSE_TIMEOUT": 10.0, "MAX_INCOMING_MESSAGE": 64 * 1024 * 1024}
MISSING = object()


def test_connection_settings_are_module_values_with_their_defaults(tiven):
    assert {name: getattr(tiven, name) for name in DEFAULTS} == DEFAULTS
    assert type(tiven.MAX_INCOMING_MESSAGE) is int


@pytest.mark.parametrize(
    "name, attribute, value, expected",
    [
        ("PING_INTERVAL", "ping_interval", 2.5, 2.5),
        ("PING_TIMEOUT", "ping_timeout", 7, 7.0),
        ("CLOSE_TIMEOUT", "close_timeout", 0.5, 0.5),
        ("PING_INTERVAL", "ping_interval", None, None),  # None lifts the setting
        ("PING_TIMEOUT", "ping_timeout", None, None),
        ("CLOSE_TIMEOUT", "close_timeout", MISSING, 10.0),  # a missing value counts as its default
    ],
)
def test_a_changed_time_setting_reaches_the_next_connection(monkeypatch, tiven, server, make_client, name, attribute,
                                                            value, expected):
    client = make_client(server.port)
    client.start()
    first = wait_connected(client, server)
    first_socket = client.ws
    assert getattr(first_socket, attribute) == DEFAULTS[name]

    if value is MISSING:
        monkeypatch.delattr(tiven, name)
    else:
        monkeypatch.setattr(tiven, name, value)
    server.close(first)
    wait_connected(client, server, 2)
    wait_until(lambda: client.ws is not first_socket, what="the second connection to be kept")
    assert getattr(client.ws, attribute) == expected


def test_largest_incoming_message_applies_from_the_next_connection(monkeypatch, tiven, server, make_client, logs):
    big = {"type": "big_message", "pad": "x" * 4000}
    client = make_client(server.port)
    client.start()
    first = wait_connected(client, server)
    server.send(first, big)
    logs.wait_for_lines_blocking(lambda m: m == "[Tiven] No handler for message type: big_message")

    monkeypatch.setattr(tiven, "MAX_INCOMING_MESSAGE", 1024)
    server.close(first)
    second = wait_connected(client, server, 2)
    server.send(second, big)
    server.wait_closed(second)
    assert second.socket.close_code == 1009  # the client refused the message as too big
    closed = logs.wait_for_lines_blocking(starting("[Tiven] Connection closed: "))
    assert "1009" in closed[0]
    assert logs.lines().count("[Tiven] No handler for message type: big_message") == 1


def test_short_keep_alive_fails_a_connection_whose_peer_never_answers(monkeypatch, tiven, silent_server, make_client,
                                                                       logs):
    # With the defaults the first ping goes out after 20 s and fails after 60 s more.
    monkeypatch.setattr(tiven, "PING_INTERVAL", 0.1)
    monkeypatch.setattr(tiven, "PING_TIMEOUT", 0.2)
    monkeypatch.setattr(tiven, "CLOSE_TIMEOUT", 0.2)
    client = make_client(silent_server.port)
    client.start()
    closed = logs.wait_for_lines_blocking(starting("[Tiven] Connection closed: "))
    assert "keepalive ping timeout" in closed[0]
    record = [r for r in logs.records() if r.getMessage() == closed[0]][0]
    assert record.levelno == logging.WARNING


@pytest.mark.parametrize(
    "name, value, text",
    [
        ("PING_INTERVAL", "20", "PING_INTERVAL must be a number or None, not str"),
        ("PING_TIMEOUT", True, "PING_TIMEOUT must be a number or None, not bool"),
        ("CLOSE_TIMEOUT", [10], "CLOSE_TIMEOUT must be a number or None, not list"),
        ("MAX_INCOMING_MESSAGE", b"1", "MAX_INCOMING_MESSAGE must be a number or None, not bytes"),
    ],
)
def test_a_setting_that_is_no_number_fails_the_connect_and_the_client_retries(monkeypatch, tiven, server, make_client,
                                                                            logs, name, value, text):
    monkeypatch.setattr(tiven, name, value)
    client = make_client(server.port)
    client.start()
    errors = logs.wait_for_lines_blocking(starting("[Tiven] Connection error: "))
    assert errors[0] == "[Tiven] Connection error: " + text
    assert server.connections == []

    monkeypatch.setattr(tiven, name, DEFAULTS[name])
    wait_connected(client, server)  # after the back-off wait, with the corrected value


# ----- names the module publishes --------------------------------------------------------


def test_a_replaced_logger_gets_the_client_lines(monkeypatch, tiven, make_client, caplog):
    replacement = logging.getLogger("tests.tiven.replacement_logger")
    caplog.set_level(logging.INFO, logger=replacement.name)
    monkeypatch.setattr(tiven, "logger", replacement)
    make_client().stop()
    assert [(r.name, r.getMessage()) for r in caplog.records] == [(replacement.name, "[Tiven] Stopped")]


@pytest.mark.parametrize(
    "handler, message, call",
    [
        ("_handle_stdout", {"content": "out"}, ("log_to_console", ("out", "#4daafc"), {"level": "simple-level"})),
        ("_handle_log_to_console", {"content": "note"}, ("log_to_console", ("note", None), {"level": "detailed-level"})),
    ],
)
def test_a_replaced_output_level_reaches_the_console(monkeypatch, tiven, make_client, window, handler, message, call):
    monkeypatch.setattr(tiven, "OutputLevel", SimpleNamespace(SIMPLE="simple-level", DETAILED="detailed-level"))
    run_handler(make_client(), handler, message)
    assert window.calls == [call]
