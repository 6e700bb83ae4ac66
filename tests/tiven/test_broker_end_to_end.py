"""The client against the real broker host: it registers as the IDE, gets
the broker's greeting, receives what the broker sends to the IDE, and
leaves the registry when it stops."""
from __future__ import annotations

from support.ide.qt_wait import wait_until
from vexolt_master.business_layer import quastor  # noqa: F401 - the broker these tests talk to


def ide_connections(broker) -> list:
    return broker.call(lambda: list(broker.manager.active_connections.get("ide", {})))


def test_client_talks_to_the_broker_as_the_ide(broker, make_client, window, logs):
    client = make_client(broker.port)
    client.start()
    wait_until(lambda: client.connected, what="the client to connect")
    logs.wait_for_lines_blocking(lambda m: m == "[Tiven] No handler for message type: ping")
    wait_until(lambda: "main_ide" in ide_connections(broker), what="the broker to register the IDE")

    broker.run(broker.manager.send_to_ide({"type": "stdout", "content": "from the broker\n"}))
    wait_until(lambda: ("from the broker", "#4daafc") in [c[1] for c in window.calls_named("log_to_console")],
               what="the broker's line in the console")

    client.stop()
    wait_until(lambda: "main_ide" not in ide_connections(broker), what="the broker to forget the IDE")
    assert window.calls_off_gui_thread() == []
