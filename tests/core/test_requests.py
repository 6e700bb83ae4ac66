"""Requests the broker sends to a peer and the matching of their replies, through the real host."""

from __future__ import annotations

import asyncio
import logging
import re

import pytest

from support import FakeAddin, FakeKernel
from support.ids import new_id
from support.log_watch import QUASTOR_LOGGER

UUID_TEXT = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


def request(broker, workbook, message, timeout=10.0):
    future = asyncio.run_coroutine_threadsafe(
        broker.manager.send_and_wait_response("addin", workbook, message, timeout), broker.loop)
    return asyncio.wrap_future(future)


def pending_ids(broker):
    return broker.call(lambda: list(broker.manager._pending_requests))


@pytest.mark.parametrize(
    "ids, expected_id",
    [
        ({}, None),
        ({"request_id": "A", "requestId": "B"}, "A"),
        ({"request_id": "", "requestId": "X"}, "X"),
        ({"request_id": None, "requestId": "Y"}, "Y"),
    ],
)
@pytest.mark.parametrize("reply_key", ["request_id", "requestId"])
def test_request_round_trip_with_either_id_key(broker, ids, expected_id, reply_key):
    workbook = new_id()

    async def scenario():
        addin = await FakeAddin(broker.base_url, workbook, modules={"m": "x = 1"}).connect()
        await addin.wait_for("ping")
        addin.script("get_modules_request", id_key=reply_key)
        message = {"type": "get_modules_request", **ids}
        reply = await request(broker, workbook, message)
        await addin.close()
        return message, reply

    message, reply = asyncio.run(scenario())
    sent_id = message["request_id"]
    assert message["requestId"] == sent_id
    if expected_id is None:
        assert UUID_TEXT.match(sent_id)
    else:
        assert sent_id == expected_id
    # The reply comes back whole: its type, id and every other key.
    assert reply["type"] == "get_modules_response"
    assert reply[reply_key] == sent_id
    assert reply["modules"] == {"m": "x = 1"}
    assert sent_id not in pending_ids(broker)


def test_request_to_an_absent_peer_fails_with_connection_error(broker):
    workbook = new_id()
    message = {"type": "get_modules_request"}
    with pytest.raises(ConnectionError, match="^addin %s not connected$" % workbook):
        broker.run(broker.manager.send_and_wait_response("addin", workbook, message, 10.0))
    assert message["request_id"] == message["requestId"]
    assert message["request_id"] not in pending_ids(broker)


def test_request_time_out_logs_and_raises_the_builtin_timeout_error(broker, caplog):
    workbook = new_id()

    async def scenario():
        addin = await FakeAddin(broker.base_url, workbook).connect()
        await addin.wait_for("ping")
        addin.script("get_modules_request", silent=True)
        try:
            with pytest.raises(TimeoutError) as raised:
                await request(broker, workbook, {"type": "get_modules_request"}, timeout=0.2)
        finally:
            await addin.close()
        return raised.value

    with caplog.at_level(logging.ERROR, logger=QUASTOR_LOGGER):
        error = asyncio.run(scenario())
    assert type(error) is TimeoutError
    assert str(error) == "Timeout waiting for response from addin %s" % workbook
    assert any(r.getMessage() == "Timeout waiting for response to get_modules_request from addin %s" % workbook
               for r in caplog.records)


def test_a_reply_from_another_peer_does_not_complete_the_request(broker):
    workbook = new_id()
    other = new_id()

    async def scenario():
        addin = await FakeAddin(broker.base_url, workbook).connect()
        await addin.wait_for("ping")
        addin.script("get_modules_request", silent=True)
        intruder = await FakeKernel(broker.base_url, other).connect()
        await intruder.wait_for("ping")
        message = {"type": "get_modules_request", "request_id": "shared-id"}
        pending = asyncio.ensure_future(request(broker, workbook, message, timeout=5.0))
        await addin.wait_for("get_modules_request")
        # Another peer answers with the same id: the request goes on waiting.
        await intruder.send({"type": "get_modules_response", "request_id": "shared-id", "modules": {"evil": ""}})
        await addin.send({"type": "get_modules_response", "request_id": "shared-id", "modules": {"ok": "1"}})
        reply = await pending
        await addin.close()
        await intruder.close()
        return reply

    # Had the intruder's reply been matched, the request would have returned it.
    assert asyncio.run(scenario())["modules"] == {"ok": "1"}


def test_reusing_a_pending_id_keeps_the_newer_request_entry(broker):
    workbook = new_id()

    async def scenario():
        addin = await FakeAddin(broker.base_url, workbook).connect()
        await addin.wait_for("ping")
        addin.script("get_modules_request", silent=True)
        first = asyncio.ensure_future(request(broker, workbook, {"type": "get_modules_request", "request_id": "R"}, 0.3))
        await addin.wait_for("get_modules_request")
        second = asyncio.ensure_future(request(broker, workbook, {"type": "get_modules_request", "request_id": "R"}, 10.0))
        await addin.wait_for_count("get_modules_request", 2)
        with pytest.raises(TimeoutError):
            await first
        # The first request's end must not remove the second one's entry.
        await addin.send({"type": "get_modules_response", "request_id": "R", "modules": {"m": "2"}})
        reply = await second
        await addin.close()
        return reply

    assert asyncio.run(scenario())["modules"] == {"m": "2"}


def test_handle_response_completes_once_and_ignores_messages_without_id(broker):
    async def scenario():
        from vexolt_master.business_layer import quastor

        manager = quastor.manager
        future = asyncio.get_running_loop().create_future()
        manager._pending_requests["direct-id"] = future
        try:
            results = [
                manager.handle_response({"type": "x"}),
                manager.handle_response({"requestId": "direct-id"}),
                manager.handle_response({"request_id": "direct-id"}),
            ]
            still_there = "direct-id" in manager._pending_requests
            return results, future.result(), still_there, await quastor._try_handle_response({"request_id": ["list"]})
        finally:
            manager._pending_requests.pop("direct-id", None)

    results, value, still_there, unhashable = broker.run(scenario())
    assert results == [False, True, False]
    assert value == {"requestId": "direct-id"}
    assert still_there
    assert unhashable is False
