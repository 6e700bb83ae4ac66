"""The client's connection lifecycle: construction, start, the connection to
the broker's IDE path, notifications, reconnection with back-off, and stop."""
from __future__ import annotations

import asyncio
import logging
import threading

import pytest

from support.ide.qt_wait import flush_qt_calls, wait_until
from vexolt_master.ide.gui.output_level import OutputLevel

from .client_helpers import start_connected, starting
from .server_thread import refused_port

CONNECTED_CALLS = [
    ("log_to_console", ("Connected to Vexolt Server",), {"level": OutputLevel.DETAILED}),
    ("statusBar().showMessage", ("Connected to Vexolt Server",), {}),
]
DISCONNECTED_CALLS = [
    ("log_to_console", ("Disconnected from Vexolt Server",), {"level": OutputLevel.DETAILED}),
    ("statusBar().showMessage", ("Disconnected - Reconnecting...",), {}),
]


def problems(logs):
    return logs.lines(logging.WARNING) + logs.lines(logging.ERROR)


# ----- construction ------------------------------------------------------------------


def test_constructor_sets_the_initial_state_and_opens_nothing(tiven, window):
    client = tiven.Tiven(window)
    assert client.main_window is window
    assert (client.host, client.port, client.url) == ("localhost", 8000, "ws://localhost:8000/ws/ide/main_ide")
    assert client.ws is None and client._thread is None and client._loop is None
    assert (client._running, client._connected, client.connected, client.is_connected()) == (False,) * 4
    assert client._pending_requests == {}
    assert (client._reconnect_delay, client._max_reconnect_delay, client._reconnect_attempts) == (1.0, 30.0, 0)


@pytest.mark.parametrize(
    "host, port, url",
    [("example.org", 9001, "ws://example.org:9001/ws/ide/main_ide"), ("127.0.0.1", 80, "ws://127.0.0.1:80/ws/ide/main_ide")],
)
def test_url_names_host_and_decimal_port(tiven, window, host, port, url):
    assert tiven.Tiven(window, host, port).url == url
    assert tiven.Tiven(main_window=window, host=host, port=port).url == url


@pytest.mark.parametrize(
    "args, text",
    [
        ((5,), "Tiven() argument 'host' must be str, not int"),
        ((None,), "Tiven() argument 'host' must be str, not None"),
        (("localhost", "8000"), "Tiven() argument 'port' must be int, not str"),
        (("localhost", None), "Tiven() argument 'port' must be int, not None"),
    ],
)
def test_constructor_refuses_wrong_argument_types(tiven, window, args, text):
    with pytest.raises(TypeError) as raised:
        tiven.Tiven(window, *args)
    assert str(raised.value) == text


# ----- start, connect, greeting --------------------------------------------------------


def test_connects_on_the_ide_path_and_tells_the_window(server, make_client, window, logs):
    client = make_client(server.port)
    connection = start_connected(client, server)
    assert connection.path == "/ws/ide/main_ide"
    assert client.is_connected() and client._running and client.ws is not None
    assert client._thread.daemon and client._loop is not None

    server.send(connection, {"type": "ping"})  # the broker's greeting after every connect
    logs.wait_for_lines_blocking(lambda m: m == "[Tiven] No handler for message type: ping")
    flush_qt_calls()
    assert window.calls[:2] == CONNECTED_CALLS
    assert window.calls_off_gui_thread() == []
    # The worker may log before `start` writes its own line: both are there, once.
    infos = logs.lines(logging.INFO)
    assert infos.count("[Tiven] Started, connecting to ws://127.0.0.1:%d/ws/ide/main_ide" % server.port) == 1
    assert infos.count("[Tiven] Connected to Business Layer") == 1


def test_second_start_while_running_does_nothing(server, make_client, logs):
    client = make_client(server.port)
    start_connected(client, server)
    worker = client._thread
    client.start()
    assert client._thread is worker
    assert len([m for m in logs.lines() if m.startswith("[Tiven] Started")]) == 1


def test_stop_before_start_only_logs_stopped(make_client, logs):
    client = make_client()
    client.stop()
    assert logs.lines() == ["[Tiven] Stopped"]
    assert client._running is False and client._thread is None


def test_send_made_on_the_connected_notification_goes_out(monkeypatch, tiven, server, make_client):
    notify_window = tiven.Tiven._on_connected

    def on_connected(self):
        self.send_message({"type": "hello_on_connect"})
        notify_window(self)

    monkeypatch.setattr(tiven.Tiven, "_on_connected", on_connected)
    client = make_client(server.port)
    connection = start_connected(client, server)
    server.wait_message(connection, lambda m: m.get("type") == "hello_on_connect")


# ----- stop and restart ------------------------------------------------------------------


def test_stop_closes_normally_ends_the_worker_and_allows_a_restart(server, make_client, window, logs):
    client = make_client(server.port)
    connection = start_connected(client, server)
    worker = client._thread

    client.stop()
    assert not worker.is_alive(), "stop returned before the worker ended"
    assert (client._running, client.connected, client.is_connected()) == (False, False, False)
    server.wait_closed(connection)
    assert connection.socket.close_code == 1000
    assert problems(logs) == []
    assert logs.lines()[-1] == "[Tiven] Stopped"

    second = start_connected(client, server, number=2)
    assert client._thread is not worker
    client.send_message({"type": "after_restart"})
    server.wait_message(second, lambda m: m.get("type") == "after_restart")


def test_stop_ends_the_worker_in_time_when_the_peer_never_answers_the_close(silent_server, make_client, logs):
    client = make_client(silent_server.port)
    client.start()
    wait_until(lambda: client.connected, what="the client to connect")
    worker = client._thread
    client.stop()
    assert not worker.is_alive(), "the worker outlived stop's wait"
    assert problems(logs) == []


def test_stop_twice_and_sends_after_stop_are_logged_not_raised(server, make_client, logs):
    client = make_client(server.port)
    start_connected(client, server)
    client.stop()
    client.stop()
    client.send_message({"type": "late"})
    client.send_text_message("late")
    # Even with the flag forced on, a send finds the worker's loop closed and only logs.
    client._connected = True
    client.send_message({"type": "late"})
    assert logs.lines(logging.WARNING)[:2] == ["[Tiven] Cannot send message: not connected"] * 2
    assert logs.lines(logging.WARNING)[2].startswith(
        "[Tiven] Cannot send message: the connection's worker has ended"
    )
    assert logs.lines().count("[Tiven] Stopped") == 2


# ----- the connection ends ------------------------------------------------------------------


@pytest.mark.parametrize("code", [1000, 1001])
def test_normal_close_by_the_broker_reconnects_after_one_second(server, make_client, window, logs, code):
    client = make_client(server.port)
    connection = start_connected(client, server)
    server.close(connection, code)
    second = server.wait_connection(2)
    wait_until(lambda: client.connected, what="the client to reconnect")
    flush_qt_calls()
    assert second.path == "/ws/ide/main_ide"
    assert problems(logs) == []
    assert "[Tiven] Reconnecting in 1.0s (attempt 1)..." in logs.lines()
    names = window.calls
    at = names.index(DISCONNECTED_CALLS[0])
    assert names[at : at + 3] == DISCONNECTED_CALLS + [
        ("statusBar().showMessage", ("Reconnecting... (attempt 1, next try in 1s)",), {})
    ]
    assert names[at + 3 : at + 5] == CONNECTED_CALLS


@pytest.mark.parametrize("end", ["close_code_4000", "no_close_frame"])
def test_abnormal_end_logs_connection_closed_and_reconnects(server, make_client, logs, end):
    client = make_client(server.port)
    connection = start_connected(client, server)
    if end == "close_code_4000":
        server.close(connection, 4000, "going away for tests")
    else:
        server.abort(connection)
    server.wait_connection(2)
    closed = logs.wait_for_lines_blocking(starting("[Tiven] Connection closed: "))
    record = [r for r in logs.records() if r.getMessage() == closed[0]][0]
    assert record.levelno == logging.WARNING
    assert len(closed[0]) > len("[Tiven] Connection closed: ")
    assert logs.lines(logging.ERROR) == []


def test_frame_of_bytes_is_a_connection_error_and_the_client_reconnects(server, make_client, logs):
    client = make_client(server.port)
    connection = start_connected(client, server)
    server.send_raw(connection, b"\x00\x01")
    server.wait_connection(2)
    errors = logs.wait_for_lines_blocking(starting("[Tiven] Connection error: "))
    assert errors[0] == "[Tiven] Connection error: _handle_message() argument 'raw_message' must be str, not bytes"


# ----- back-off -----------------------------------------------------------------------------


def run_one_back_off(client):
    """Runs `_reconnect` on a private loop up to its wait, then abandons the wait."""
    loop = asyncio.new_event_loop()
    try:
        with pytest.raises(asyncio.TimeoutError):
            loop.run_until_complete(asyncio.wait_for(client._reconnect(), 0.05))
    finally:
        loop.close()


@pytest.mark.parametrize(
    "attempts_before, delay_text, status",
    [
        (0, "1.0", "Reconnecting... (attempt 1, next try in 1s)"),
        (1, "2.0", "Reconnecting... (attempt 2, next try in 2s)"),
        (2, "4.0", "Reconnecting... (attempt 3, next try in 4s)"),
        (3, "8.0", "Reconnecting... (attempt 4, next try in 8s)"),
        (4, "16.0", "Reconnecting... (attempt 5, next try in 16s)"),
        (5, "30.0", "Reconnecting... (attempt 6, next try in 30s)"),
        (6, "30.0", "Reconnecting... (attempt 7, next try in 30s)"),
        (10_000, "30.0", "Reconnecting... (attempt 10001, next try in 30s)"),
        (2**62, "30.0", "Reconnecting... (attempt %d, next try in 30s)" % (2**62 + 1)),
    ],
)
def test_back_off_doubles_from_one_second_up_to_thirty(make_client, window, logs, attempts_before, delay_text, status):
    client = make_client()
    client._reconnect_attempts = attempts_before
    run_one_back_off(client)
    flush_qt_calls()
    attempt = attempts_before + 1
    assert client._reconnect_attempts == attempt
    assert logs.lines() == ["[Tiven] Reconnecting in %ss (attempt %d)..." % (delay_text, attempt)]
    assert window.calls == [("statusBar().showMessage", (status,), {})]


def test_back_off_attempt_counter_stops_at_its_largest_value(make_client, logs):
    client = make_client()
    client._reconnect_attempts = 2**63 - 1
    run_one_back_off(client)
    assert client._reconnect_attempts == 2**63 - 1
    assert logs.lines() == ["[Tiven] Reconnecting in 30.0s (attempt %d)..." % (2**63 - 1)]


def test_broker_down_retries_with_growing_waits(make_client, window, logs):
    holder = refused_port()
    try:
        client = make_client(holder.getsockname()[1])
        client._reconnect_delay = 0.1  # a shorter base keeps the test quick; the doubling is the same
        client._max_reconnect_delay = 0.8
        client.start()
        waits = logs.wait_for_lines_blocking(starting("[Tiven] Reconnecting in "), count=6)
        flush_qt_calls()
        assert waits[:6] == [
            "[Tiven] Reconnecting in %s (attempt %d)..." % (text, n)
            for n, text in enumerate(["0.1s", "0.2s", "0.4s", "0.8s", "0.8s", "0.8s"], start=1)
        ]
        assert len([m for m in logs.lines() if m.startswith("[Tiven] Connection error: ")]) >= 6
        disconnected = [c for c in window.calls if c == DISCONNECTED_CALLS[0]]
        assert len(disconnected) >= 6
        assert client.connected is False
    finally:
        holder.close()


def test_broker_down_first_waits_are_one_then_two_seconds(make_client, logs):
    holder = refused_port()
    try:
        client = make_client(holder.getsockname()[1])
        client.start()
        logs.wait_for_lines_blocking(lambda m: m == "[Tiven] Reconnecting in 2.0s (attempt 2)...", timeout=30)
        errors = [r for r in logs.records(logging.ERROR) if r.getMessage().startswith("[Tiven] Connection error")]
        # Lower bound only: a busy machine makes the gap longer, never shorter.
        assert errors[1].created - errors[0].created >= 0.9
        waits = [m for m in logs.lines() if m.startswith("[Tiven] Reconnecting")]
        assert waits[:2] == ["[Tiven] Reconnecting in 1.0s (attempt 1)...", "[Tiven] Reconnecting in 2.0s (attempt 2)..."]
    finally:
        holder.close()


def test_successful_connect_resets_the_back_off(server, make_client, logs):
    client = make_client(server.port)
    client._reconnect_attempts = 4
    client._reconnect_delay = 0.1
    start_connected(client, server)
    assert (client._reconnect_attempts, client._reconnect_delay) == (0, 1.0)


# ----- failures around the connection never end the worker ------------------------------------


@pytest.mark.parametrize("notification", ["_on_connected", "_on_disconnected", "_on_reconnecting"])
def test_failing_notification_is_logged_and_the_client_goes_on(monkeypatch, tiven, server, make_client, logs,
                                                              notification):
    def broken(self, *args):
        raise RuntimeError("window gone")

    monkeypatch.setattr(tiven.Tiven, notification, broken)
    client = make_client(server.port)
    first = start_connected(client, server)
    server.close(first)
    second = server.wait_connection(2)
    wait_until(lambda: client.connected, what="the client to reconnect")
    client.send_message({"type": "still_working"})
    server.wait_message(second, lambda m: m.get("type") == "still_working")
    assert "[Tiven] Connection-state notification failed: window gone" in logs.lines(logging.ERROR)
    assert not [m for m in logs.lines() if m.startswith("[Tiven] Event loop error")]


def test_connection_state_is_set_and_read_across_threads(server, make_client):
    client = make_client(server.port)
    start_connected(client, server)
    seen = []
    reader = threading.Thread(target=lambda: seen.append((client.connected, client.is_connected())))
    reader.start()
    reader.join()
    assert seen == [(True, True)]
