"""The client attributes that hold any Python value and may be null."""
from __future__ import annotations

import logging

import pytest

from support.ide.qt_wait import wait_until


@pytest.mark.parametrize("name", ["main_window", "ws", "_thread", "_loop"])
def test_object_attribute_takes_none_and_any_value(tiven, window, name):
    client = tiven.Tiven(window)  # never started, so nothing reads the values set here
    setattr(client, name, None)
    assert getattr(client, name) is None
    marker = object()
    setattr(client, name, marker)
    assert getattr(client, name) is marker


def test_a_connection_set_to_none_is_no_connection(server, make_client, logs):
    client = make_client(server.port)
    client.start()
    wait_until(lambda: client.connected, what="the client to connect")
    client.ws = None
    client.send_message({"type": "dropped"})
    assert logs.lines(logging.WARNING) == ["[Tiven] Cannot send message: not connected"]
