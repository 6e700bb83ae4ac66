"""Sending a message whole or in pieces of CHUNK_SIZE characters."""

from __future__ import annotations

import asyncio
import json
import logging
import re

import pytest

from support import FakeAddin
from support.ids import new_id
from support.log_watch import LogWatch, QUASTOR_LOGGER
from support.waiting import on_broker

from .chunk_pieces import CHUNK_SIZE, feed

UUID4_TEXT = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
CHUNK_KEYS = ["type", "chunk_id", "chunk_index", "total_chunks", "data", "original_type"]


def message_of_length(length: int, message_type: str = "big") -> dict:
    """A message whose json.dumps text is exactly `length` characters long."""
    base = {"type": message_type, "pad": ""}
    base["pad"] = "a" * (length - len(json.dumps(base)))
    assert len(json.dumps(base)) == length
    return base


class RecordingSocket:
    """Anything with send_json will do as the socket; this one records, and fails on request."""

    def __init__(self, fail_at=None):
        self.sent = []
        self.fail_at = fail_at

    async def send_json(self, message):
        if self.fail_at is not None and len(self.sent) == self.fail_at:
            raise ConnectionResetError("peer went away")
        self.sent.append(message)


@pytest.mark.parametrize("length, expected_pieces", [(CHUNK_SIZE, 0), (CHUNK_SIZE + 1, 2), (3 * CHUNK_SIZE, 3)])
def test_a_message_is_cut_only_when_its_json_text_is_longer_than_chunk_size(broker, caplog, length, expected_pieces):
    workbook = new_id()
    message = message_of_length(length)

    async def scenario():
        addin = await FakeAddin(broker.base_url, workbook).connect()
        await addin.wait_for("ping")
        await on_broker(broker, broker.manager.send_message_with_chunking("addin", workbook, message))
        if expected_pieces == 0:
            received = [await addin.wait_for("big")]
        else:
            received = await addin.wait_for_count("chunk", expected_pieces)
        await addin.close()
        return received

    with caplog.at_level(logging.INFO, logger=QUASTOR_LOGGER):
        received = asyncio.run(scenario())
    chunking_lines = [m for m in LogWatch(caplog, None).lines() if m.startswith("[BusinessLayer] Chunking large message")]
    if expected_pieces == 0:
        assert received == [message]
        assert chunking_lines == []
        return
    assert chunking_lines == ["[BusinessLayer] Chunking large message: type=big, size=%d, chunks=%d"
                              % (length, expected_pieces)]
    assert [list(piece) for piece in received] == [CHUNK_KEYS] * expected_pieces
    assert [piece["chunk_index"] for piece in received] == list(range(expected_pieces))
    assert {piece["total_chunks"] for piece in received} == {expected_pieces}
    assert {piece["original_type"] for piece in received} == {"big"}
    chunk_ids = {piece["chunk_id"] for piece in received}
    assert len(chunk_ids) == 1 and UUID4_TEXT.match(chunk_ids.pop())
    sizes = [len(piece["data"]) for piece in received]
    assert sizes[:-1] == [CHUNK_SIZE] * (expected_pieces - 1)
    assert sizes[-1] == length - CHUNK_SIZE * (expected_pieces - 1)
    assert json.loads("".join(piece["data"] for piece in received)) == message


def test_sending_to_a_peer_that_is_not_connected_does_nothing(broker, caplog):
    with caplog.at_level(logging.INFO, logger=QUASTOR_LOGGER):
        assert broker.run(broker.manager.send_message_with_chunking(
            "addin", new_id(), message_of_length(3 * CHUNK_SIZE))) is None
    assert not any("Chunking" in m for m in LogWatch(caplog, None).lines())


def test_pieces_cut_inside_escapes_come_back_whole_through_the_reassembly(broker, sender, module_values):
    module_values(CHUNK_SIZE=7)
    message = {"type": "unicode", "text": "é😀\n\"quoted\"\\", "list": [1, None, True]}
    socket = RecordingSocket()
    broker.run(broker.manager._send_chunked_to_client(socket, json.dumps(message), message))
    sizes = [len(piece["data"]) for piece in socket.sent]
    whole = broker.run(feed(broker.manager, "kernel", sender, socket.sent[::-1]))[-1]
    assert set(sizes[:-1]) == {7} and 1 <= sizes[-1] <= 7
    assert all(piece["data"].isascii() for piece in socket.sent)
    assert whole == message


def test_a_message_without_type_is_cut_as_unknown(broker, caplog, module_values):
    module_values(CHUNK_SIZE=4)
    socket = RecordingSocket()
    with caplog.at_level(logging.INFO, logger=QUASTOR_LOGGER):
        broker.run(broker.manager._send_chunked_to_client(socket, '{"a": 1}', {"a": 1}))
    assert [piece["original_type"] for piece in socket.sent] == ["unknown", "unknown"]
    assert "[BusinessLayer] Chunking large message: type=None, size=8, chunks=2" in LogWatch(caplog, None).lines()


def test_a_failed_send_ends_the_pieces_and_reaches_the_caller(broker, module_values):
    module_values(CHUNK_SIZE=2)
    socket = RecordingSocket(fail_at=1)
    with pytest.raises(ConnectionResetError, match="peer went away"):
        broker.run(broker.manager._send_chunked_to_client(socket, '{"type": "x"}', {"type": "x"}))
    assert [piece["chunk_index"] for piece in socket.sent] == [0]


def test_a_message_json_cannot_write_fails_before_anything_is_sent(broker):
    workbook = new_id()
    socket = RecordingSocket()

    async def scenario():
        socket.accept = _accept
        await broker.manager.connect("addin", workbook, socket)
        try:
            await broker.manager.send_message_with_chunking("addin", workbook, {"type": "x", "bad": {1, 2}})
        finally:
            broker.manager.disconnect("addin", workbook)

    with pytest.raises(TypeError, match="not JSON serializable"):
        broker.run(scenario())
    assert socket.sent == []


async def _accept():
    return None


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda m: m.send_message_with_chunking(1, "wb", {}),
         "send_message_with_chunking() argument 'client_type' must be str, not int"),
        (lambda m: m.send_message_with_chunking("addin", "wb", []),
         "send_message_with_chunking() argument 'message' must be dict, not list"),
        (lambda m: m._send_chunked_to_client(RecordingSocket(), b"{}", {}),
         "_send_chunked_to_client() argument 'raw_json' must be str, not bytes"),
        (lambda m: m._send_chunked_to_client(RecordingSocket(), "{}", None),
         "_send_chunked_to_client() argument 'original_message' must be dict, not None"),
    ],
)
def test_arguments_of_the_wrong_type_are_refused(broker, call, message):
    with pytest.raises(TypeError) as raised:
        broker.run(call(broker.manager))
    assert str(raised.value) == message
