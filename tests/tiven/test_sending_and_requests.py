"""Sending from any thread, in order, and requests whose reply or time-out
reaches the callback exactly once, on the GUI thread."""
from __future__ import annotations

import logging
import re
import threading

import pytest

from support.ide.qt_wait import flush_qt_calls, wait_until
from support.waiting import WAIT

from .client_helpers import start_connected, starting
from .server_thread import refused_port

UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


class Callback:
    """Records each call with the thread it ran on."""

    def __init__(self) -> None:
        self.results = []
        self.threads = []

    def __call__(self, data) -> None:
        self.results.append(data)
        self.threads.append(threading.get_ident())

    def wait(self, count: int = 1, timeout: float = WAIT) -> list:
        wait_until(lambda: len(self.results) >= count, "%d callback call(s)" % count, timeout)
        return self.results


@pytest.fixture
def connected(server, make_client):
    """A client connected to the test server, and the server's side of the connection."""
    client = make_client(server.port)
    return client, start_connected(client, server)


def console_texts(window):
    return [args[0] for _name, args, _kwargs in window.calls_named("log_to_console")]


def of_type(message_type):
    return lambda message: message.get("type") == message_type


# ----- sending -------------------------------------------------------------------------------


def test_sends_from_several_threads_leave_in_the_order_they_were_made(server, connected):
    client, connection = connected
    made = []
    order_lock = threading.Lock()
    start_together = threading.Barrier(4)

    def sender(thread_number: int) -> None:
        start_together.wait()
        for n in range(150):
            with order_lock:  # the order of the calls is the order to expect on the wire
                made.append([thread_number, n])
                if n % 3 == 0:
                    client.send_text_message('{"type": "seq", "thread": %d, "n": %d}' % (thread_number, n))
                else:
                    client.send_message({"type": "seq", "thread": thread_number, "n": n})

    threads = [threading.Thread(target=sender, args=(t,)) for t in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    wait_until(lambda: len([m for m in connection.received if m.get("type") == "seq"]) == 600, what="600 frames")
    arrived = [[m["thread"], m["n"]] for m in connection.received if m.get("type") == "seq"]
    assert arrived == made


def test_map_is_sent_as_json_with_its_key_order(server, connected):
    client, connection = connected
    client.send_message({"type": "ordered", "b": 1, "a": [1, "x"], "c": None})
    received = server.wait_message(connection, of_type("ordered"))
    assert list(received.items()) == [("type", "ordered"), ("b", 1), ("a", [1, "x"]), ("c", None)]


@pytest.mark.parametrize("method", ["send_text_message", "sendTextMessage"])
def test_text_is_sent_unchanged_even_when_it_is_not_json(server, connected, method):
    client, connection = connected
    getattr(client, method)("not json {")
    received = server.wait_message(connection, lambda m: m.get("raw") is not None)
    assert received == {"type": None, "raw": "not json {"}


def test_map_that_json_cannot_encode_logs_a_send_error_and_sends_nothing(server, connected, logs):
    client, connection = connected
    client.send_message({"type": "bad", "value": {1, 2}})
    client.send_message({"type": "good"})
    server.wait_message(connection, of_type("good"))
    assert [m for m in connection.received if m.get("type") == "bad"] == []
    assert "[Tiven] Send error: Object of type set is not JSON serializable" in logs.lines(logging.ERROR)
    assert client.connected


@pytest.mark.parametrize("method", ["send_message", "send_text_message", "sendTextMessage"])
def test_send_while_not_connected_is_dropped_with_a_warning(make_client, logs, method):
    client = make_client()
    getattr(client, method)({"type": "x"} if method == "send_message" else '{"type": "x"}')
    assert logs.lines() == ["[Tiven] Cannot send message: not connected"]


@pytest.mark.parametrize(
    "method, args, text",
    [
        ("send_message", ("x",), "send_message() argument 'message' must be dict, not str"),
        ("send_message", (None,), "send_message() argument 'message' must be dict, not None"),
        ("send_text_message", ({},), "send_text_message() argument 'message' must be str, not dict"),
        ("sendTextMessage", (None,), "sendTextMessage() argument 'message' must be str, not None"),
        ("send_and_wait_response", ([], print), "send_and_wait_response() argument 'message' must be dict, not list"),
        ("send_and_wait_response", ({}, print, 5),
         "send_and_wait_response() argument 'response_type' must be str or None, not int"),
        ("send_and_wait_response", ({}, print, None, "30"),
         "send_and_wait_response() argument 'timeout' must be float, not str"),
    ],
)
def test_sending_operations_refuse_wrong_argument_types(make_client, method, args, text):
    client = make_client()
    with pytest.raises(TypeError) as raised:
        getattr(client, method)(*args)
    assert str(raised.value) == text


# ----- request ids -------------------------------------------------------------------------------


@pytest.mark.parametrize("given", ["abc-123", None, "", "absent"])
def test_request_id_is_the_messages_own_or_a_new_uuid_written_into_it(make_client, given):
    client = make_client()
    message = {"type": "get_module"}
    if given != "absent":
        message["request_id"] = given
    callback = Callback()
    request_id = client.send_and_wait_response(message, callback)
    if given == "abc-123":
        assert request_id == "abc-123"
    else:
        assert UUID4.match(request_id)
    assert message["request_id"] == request_id
    assert client._pending_requests == {request_id: {"callback": callback, "response_type": None}}


# ----- replies ---------------------------------------------------------------------------------------


def test_reply_goes_to_the_callback_on_the_gui_thread_and_not_to_its_handler(server, connected, window):
    client, connection = connected
    callback = Callback()
    request_id = client.send_and_wait_response({"type": "ask"}, callback, timeout=20.0)
    asked = server.wait_message(connection, of_type("ask"))
    assert asked["request_id"] == request_id
    reply = {"type": "stdout", "content": "for the callback", "request_id": request_id}
    server.send(connection, reply)
    assert callback.wait() == [reply]
    assert callback.threads == [threading.get_ident()]
    flush_qt_calls()
    assert "for the callback" not in console_texts(window)
    assert client._pending_requests == {}


def test_reply_of_another_type_goes_to_its_handler_and_the_request_keeps_waiting(server, connected, window):
    client, connection = connected
    callback = Callback()
    request_id = client.send_and_wait_response({"type": "get_module"}, callback, "module_content", 20.0)
    server.wait_message(connection, of_type("get_module"))
    server.send(connection, {"type": "stdout", "content": "not the reply", "request_id": request_id})
    wait_until(lambda: console_texts(window).count("not the reply") == 1, what="the handler of the other type")
    assert callback.results == [] and request_id in client._pending_requests
    reply = {"type": "module_content", "workbook_id": "wb", "module_name": "m", "code": "x", "request_id": request_id}
    server.send(connection, reply)
    assert callback.wait() == [reply]
    flush_qt_calls()
    assert window.calls_named("add_editor_tab") == []


def test_unknown_type_carrying_a_pending_id_reaches_the_callback(server, connected, logs):
    client, connection = connected
    callback = Callback()
    request_id = client.send_and_wait_response({"type": "kill_kernel"}, callback)
    reply = {"type": "kill_kernel_response", "request_id": request_id, "success": True}
    server.send(connection, reply)
    assert callback.wait() == [reply]
    assert not [m for m in logs.lines() if "No handler" in m]


# ----- time-outs --------------------------------------------------------------------------------------


def test_unanswered_request_gets_the_timeout_result_once_and_a_late_reply_goes_by_type(server, connected, window):
    client, connection = connected
    callback = Callback()
    request_id = client.send_and_wait_response({"type": "slow"}, callback, None, 0.3)
    results = callback.wait()
    assert results == [{"error": "timeout", "request_id": request_id, "message": "Request timed out after 0.3s"}]
    assert list(results[0]) == ["error", "request_id", "message"]
    assert callback.threads == [threading.get_ident()]
    assert request_id not in client._pending_requests

    server.send(connection, {"type": "stdout", "content": "late reply", "request_id": request_id})
    wait_until(lambda: "late reply" in console_texts(window), what="the late reply's handler")
    assert len(callback.results) == 1


def test_timeout_of_an_old_request_spares_the_newer_one_that_reused_its_id(server, connected):
    client, connection = connected
    older, newer = Callback(), Callback()
    client.send_and_wait_response({"type": "ask", "request_id": "r1"}, older, None, 0.3)
    client.send_and_wait_response({"type": "ask", "request_id": "r1"}, newer, None, 30.0)
    assert older.wait() == [{"error": "timeout", "request_id": "r1", "message": "Request timed out after 0.3s"}]
    assert client._pending_requests["r1"]["callback"] is newer
    reply = {"type": "answer", "request_id": "r1"}
    server.send(connection, reply)
    assert newer.wait() == [reply]
    flush_qt_calls()
    assert len(older.results) == 1 and len(newer.results) == 1


def test_request_made_while_disconnected_warns_and_times_out(make_client, logs):
    holder = refused_port()
    try:
        client = make_client(holder.getsockname()[1])
        client.start()
        logs.wait_for_lines_blocking(starting("[Tiven] Connection error: "))
        callback = Callback()
        request_id = client.send_and_wait_response({"type": "ask"}, callback, None, 0.2)
        assert "[Tiven] Cannot send message: not connected" in logs.lines(logging.WARNING)
        assert callback.wait() == [
            {"error": "timeout", "request_id": request_id, "message": "Request timed out after 0.2s"}
        ]
    finally:
        holder.close()


def test_request_made_before_start_times_out_once_the_client_runs(server, make_client):
    client = make_client(server.port)
    callback = Callback()
    request_id = client.send_and_wait_response({"type": "early"}, callback, None, 0.5)
    client.start()
    assert callback.wait() == [{"error": "timeout", "request_id": request_id, "message": "Request timed out after 0.5s"}]
    client.stop()
    flush_qt_calls()
    assert len(callback.results) == 1


def test_requests_pending_at_stop_get_the_timeout_result_once(server, connected):
    client, connection = connected
    callback = Callback()
    request_id = client.send_and_wait_response({"type": "ask"}, callback)
    server.wait_message(connection, of_type("ask"))
    client.stop()
    assert callback.wait() == [
        {"error": "timeout", "request_id": request_id, "message": "Request timed out after 30.0s"}
    ]
    client.stop()
    flush_qt_calls()
    assert len(callback.results) == 1 and client._pending_requests == {}


def test_request_made_before_start_and_stopped_without_start_still_gets_its_result(make_client):
    client = make_client()
    callback = Callback()
    request_id = client.send_and_wait_response({"type": "early"}, callback, None, 2.5)
    client.stop()
    assert callback.wait() == [{"error": "timeout", "request_id": request_id, "message": "Request timed out after 2.5s"}]


def test_check_timeout_watcher_ends_only_the_request_it_was_made_for(make_client):
    import asyncio

    client = make_client()
    older, newer = Callback(), Callback()
    client.send_and_wait_response({"request_id": "same"}, older, None, 60.0)
    watcher = client._check_timeout("same", 0.01)
    client.send_and_wait_response({"request_id": "same"}, newer, None, 60.0)
    asyncio.run(watcher)
    assert older.wait() == [{"error": "timeout", "request_id": "same", "message": "Request timed out after 0.01s"}]
    assert client._pending_requests["same"]["callback"] is newer and newer.results == []
