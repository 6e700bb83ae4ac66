"""Reassembly of chunked messages: any arrival order, dispatch of the whole, and refusals of bad pieces."""

from __future__ import annotations

import asyncio
import json
import logging
import random

import pytest

from support import FakeAddin, FakeKernel
from support.ids import new_id
from support.log_watch import LogWatch, QUASTOR_LOGGER
from support.waiting import on_broker, wait_until

from .chunk_pieces import cut, feed, piece, pieces_of

ORDERS = {
    "in order": lambda pieces: pieces,
    "reversed": lambda pieces: pieces[::-1],
    "shuffled": lambda pieces: random.Random(7).sample(pieces, len(pieces)),
}


# --- End to end: pieces over the real host --------------------------------------------------------------------------


@pytest.mark.parametrize("order", sorted(ORDERS))
def test_a_chunked_reply_completes_the_pending_request(broker, order):
    workbook = new_id()

    async def scenario():
        addin = await FakeAddin(broker.base_url, workbook).connect()
        await addin.wait_for("ping")
        addin.script("get_modules_request", silent=True)
        pending = asyncio.ensure_future(on_broker(broker, broker.manager.send_and_wait_response(
            "addin", workbook, {"type": "get_modules_request"}, 20.0)))
        request = await addin.wait_for("get_modules_request")
        reply = {"type": "get_modules_response", "request_id": request["request_id"],
                 "modules": {"big": "x = '%s'\n" % ("é" * 150000), "small": "y = 1"}}
        pieces = pieces_of(reply)
        assert len(pieces) > 2
        for p in ORDERS[order](pieces):
            await addin.send(p)
        answer = await asyncio.wait_for(pending, 20.0)
        await addin.close()
        return reply, answer

    reply, answer = asyncio.run(scenario())
    assert answer == reply


@pytest.mark.parametrize("client_type", ["addin", "kernel"])
def test_a_completed_message_is_dispatched_by_its_own_type_under_the_same_sender(broker, caplog, client_type):
    workbook = new_id()
    peer_class = FakeAddin if client_type == "addin" else FakeKernel
    message_type = "large_unknown_" + workbook

    async def scenario():
        peer = await peer_class(broker.base_url, workbook).connect()
        await peer.wait_for("ping")
        for p in ORDERS["shuffled"](pieces_of({"type": message_type, "payload": "z" * 200000})):
            await peer.send(p)
        await LogWatch(caplog, None).wait_for("No handler for %s/%s" % (client_type, message_type))
        await peer.close()

    with caplog.at_level(logging.DEBUG, logger=QUASTOR_LOGGER):
        asyncio.run(scenario())
    lines = LogWatch(caplog, None).lines()
    # The pieces themselves never reach the dispatch table and cause no "[TIMING]" line.
    assert not any(line.startswith("No handler for %s/chunk" % client_type) for line in lines)
    timing = [line for line in lines if line.startswith("[TIMING] Received from %s: type=chunk" % client_type)]
    assert timing == []
    assert "[TIMING] Received from %s: type=%s, request_id=N/A" % (client_type, message_type) in lines


def test_the_addin_and_kernel_of_one_workbook_fill_one_buffer(broker, caplog):
    workbook = new_id()
    message_type = "shared_" + workbook

    async def scenario():
        addin = await FakeAddin(broker.base_url, workbook).connect()
        kernel = await FakeKernel(broker.base_url, workbook).connect()
        await addin.wait_for("ping")
        await kernel.wait_for("ping")
        pieces = cut(json.dumps({"type": message_type, "n": 1}), "shared-chunk", size=10)
        for p in pieces[:-1]:
            await addin.send(p)
        await wait_until(lambda: broker.call(
            lambda: broker.manager._chunk_buffers.get(workbook, {}).get("shared-chunk", {}).get("received"))
            == len(pieces) - 1, "the add-in's pieces to be stored")
        await kernel.send(pieces[-1])
        # Completed by the kernel's piece, the whole goes through dispatch as a kernel message.
        await LogWatch(caplog, None).wait_for("No handler for kernel/" + message_type)
        await addin.close()
        await kernel.close()

    with caplog.at_level(logging.WARNING, logger=QUASTOR_LOGGER):
        asyncio.run(scenario())


def test_buffers_are_dropped_when_the_last_connection_under_the_client_id_leaves(broker, buffers_of):
    workbook = new_id()

    def registered(client_type):
        return broker.call(lambda: workbook in broker.manager.active_connections[client_type])

    async def scenario():
        addin = await FakeAddin(broker.base_url, workbook).connect()
        kernel = await FakeKernel(broker.base_url, workbook).connect()
        await addin.wait_for("ping")
        await kernel.wait_for("ping")
        await addin.send(piece("left-open", 0, 2, '{"type": '))
        await wait_until(lambda: "left-open" in buffers_of(workbook), "the piece to be stored")
        await addin.close()
        await wait_until(lambda: not registered("addin"), "the add-in's disconnect")
        # The kernel still holds the client id: the buffer stays.
        kept = buffers_of(workbook)
        await kernel.close()
        await wait_until(lambda: not registered("kernel"), "the kernel's disconnect")
        return kept

    kept = asyncio.run(scenario())
    assert kept["left-open"]["received"] == 1
    assert broker.call(lambda: workbook in broker.manager._chunk_buffers) is False


# --- The reassembly called directly ------------------------------------------------------------------------------------


def test_pieces_in_any_order_return_none_until_the_last_gives_the_whole(broker, sender, buffers_of):
    whole = {"type": "result", "values": [1, 2.5, "три", None]}
    text = json.dumps(whole, ensure_ascii=False)
    pieces = cut(text, "c-1", size=(len(text) + 2) // 3)
    assert len(pieces) == 3
    first_two = broker.run(feed(broker.manager, "addin", sender, [pieces[2], pieces[0]]))
    stored = buffers_of(sender)["c-1"]
    last = broker.run(broker.manager._handle_chunk_message("addin", sender, pieces[1]))
    assert first_two == [None, None]
    assert stored == {"chunks": [pieces[0]["data"], None, pieces[2]["data"]], "received": 2, "total": 3}
    assert last == whole
    assert buffers_of(sender) == {}


@pytest.mark.parametrize(
    "message, line",
    [
        ({"chunk_index": 0, "total_chunks": 1}, "[BusinessLayer] Invalid chunk message: missing required fields"),
        ({"chunk_id": None, "chunk_index": 0, "total_chunks": 1},
         "[BusinessLayer] Invalid chunk message: missing required fields"),
        ({"chunk_id": "c", "chunk_index": None, "total_chunks": 1},
         "[BusinessLayer] Invalid chunk message: missing required fields"),
        ({"chunk_id": "c", "chunk_index": 0}, "[BusinessLayer] Invalid chunk message: missing required fields"),
        ({"chunk_id": "c", "chunk_index": 1.0, "total_chunks": 2},
         "[BusinessLayer] Invalid chunk message: chunk_index and total_chunks must be integers"),
        ({"chunk_id": "c", "chunk_index": "2", "total_chunks": 3},
         "[BusinessLayer] Invalid chunk message: chunk_index and total_chunks must be integers"),
        ({"chunk_id": "c", "chunk_index": 0, "total_chunks": 2.0},
         "[BusinessLayer] Invalid chunk message: chunk_index and total_chunks must be integers"),
        ({"chunk_id": "c", "chunk_index": 3, "total_chunks": 3}, "[BusinessLayer] Invalid chunk_index 3 for total_chunks 3"),
        ({"chunk_id": "c", "chunk_index": -1, "total_chunks": 3},
         "[BusinessLayer] Invalid chunk_index -1 for total_chunks 3"),
        ({"chunk_id": "c", "chunk_index": 0, "total_chunks": 0}, "[BusinessLayer] Invalid chunk_index 0 for total_chunks 0"),
        ({"chunk_id": "c", "chunk_index": True, "total_chunks": True},
         "[BusinessLayer] Invalid chunk_index 1 for total_chunks 1"),
    ],
)
def test_invalid_pieces_are_refused_with_their_line_and_store_nothing(broker, caplog, sender, buffers_of, message, line):
    with caplog.at_level(logging.ERROR, logger=QUASTOR_LOGGER):
        result = broker.run(broker.manager._handle_chunk_message("addin", sender, {"type": "chunk", **message}))
    assert result is None
    assert LogWatch(caplog, None).lines(logging.ERROR) == [line]
    assert buffers_of(sender) == {}


def test_a_single_piece_message_is_complete_at_once(broker, sender):
    result = broker.run(broker.manager._handle_chunk_message("ide", sender, piece("one", 0, 1, '{"type": "x", "a": [1]}')))
    assert result == {"type": "x", "a": [1]}


def test_a_truth_value_counts_as_an_integer_index(broker, sender):
    results = broker.run(feed(broker.manager, "addin", sender,
                              [piece("b", True, 2, '"}'), piece("b", False, 2, '{"type": "t')]))
    assert results == [None, {"type": "t"}]


def test_a_repeated_index_is_ignored_and_the_first_data_stays(broker, sender, buffers_of):
    results = broker.run(feed(broker.manager, "addin", sender, [
        piece("d", 0, 2, '{"type": '), piece("d", 0, 2, "garbage"),
    ]))
    stored = buffers_of(sender)["d"]
    last = broker.run(broker.manager._handle_chunk_message("addin", sender, piece("d", 1, 2, '"dup"}')))
    assert results == [None, None]
    assert stored["received"] == 1
    assert last == {"type": "dup"}


def test_a_missing_data_key_counts_as_empty_text(broker, sender):
    pieces = [piece("e", 0, 3, '{"type": "e"}'), {"type": "chunk", "chunk_id": "e", "chunk_index": 1, "total_chunks": 3},
              piece("e", 2, 3, "")]
    assert broker.run(feed(broker.manager, "addin", sender, pieces))[-1] == {"type": "e"}


@pytest.mark.parametrize(
    "texts, result, line",
    [
        (['{"ty', None], None, "[BusinessLayer] Incomplete chunk buffer for chunk_id {id}"),
        (["not ", "json"], None, "Failed to parse reassembled message: Expecting value: line 1 column 1 (char 0)"),
        (['{"type": "chu', 'nk", "data": ""}'], None,
         "[BusinessLayer] Nested chunk message detected for chunk_id {id}, rejecting"),
        (["{", "}"], {}, None),
        (["nu", "ll"], None, None),
    ],
)
def test_what_the_whole_turns_out_to_be(broker, caplog, sender, buffers_of, texts, result, line):
    chunk_id = new_id("chunk")
    pieces = [piece(chunk_id, i, len(texts), text) for i, text in enumerate(texts)]
    with caplog.at_level(logging.ERROR, logger=QUASTOR_LOGGER):
        results = broker.run(feed(broker.manager, "addin", sender, pieces))
    assert results == [None] * (len(texts) - 1) + [result]
    assert LogWatch(caplog, None).lines(logging.ERROR) == ([line.format(id=chunk_id)] if line else [])
    assert buffers_of(sender) == {}


def test_a_whole_that_is_no_json_object_fails_with_a_type_error(broker, sender, buffers_of):
    with pytest.raises(TypeError, match="must be a JSON object, not list"):
        broker.run(feed(broker.manager, "addin", sender, [piece("l", 0, 2, "[1, "), piece("l", 1, 2, "2]")]))
    assert buffers_of(sender) == {}


def test_a_chunk_id_that_cannot_be_a_key_fails_with_a_type_error(broker, sender, buffers_of):
    with pytest.raises(TypeError):
        broker.run(broker.manager._handle_chunk_message("addin", sender, piece(["list"], 0, 2, "{")))
    assert buffers_of(sender) == {}


def test_the_same_chunk_id_from_two_senders_gives_two_buffers(broker, sender, buffers_of):
    other = new_id("sender")
    try:
        broker.run(feed(broker.manager, "addin", sender, [piece("same", 0, 2, '{"type": "a"}')]))
        result = broker.run(broker.manager._handle_chunk_message("addin", other, piece("same", 1, 2, "")))
        assert result is None
        assert buffers_of(sender)["same"]["received"] == 1
        assert buffers_of(other)["same"]["received"] == 1
    finally:
        broker.call(broker.manager.disconnect, "addin", other)


@pytest.mark.parametrize("argument", ["client_type", "client_id", "message"])
def test_arguments_of_the_wrong_type_are_refused(broker, argument):
    call = {"client_type": "addin", "client_id": "wb", "message": piece("t", 0, 1, "{}")}
    call[argument] = 5
    expected = "dict" if argument == "message" else "str"
    with pytest.raises(TypeError, match=r"_handle_chunk_message\(\) argument '%s' must be %s, not int"
                       % (argument, expected)):
        broker.run(broker.manager._handle_chunk_message(**call))
