"""Bounds on what the reassembly holds: pieces per message, characters per message, open buffers per
sender, time without a piece; and pieces that would leave a buffer stuck."""

from __future__ import annotations

import logging

import pytest

from .helpers import QUASTOR_LOGGER, feed, messages, new_id, piece, pieces_of, wait_for_log

MIB = 1024 * 1024
DEFAULT_LIMITS = {"CHUNK_MAX_TOTAL": 8192, "CHUNK_MAX_CHARS": 128 * MIB, "CHUNK_MAX_OPEN_PER_SENDER": 8,
                  "CHUNK_BUFFER_TIMEOUT": 60.0}


def errors(caplog):
    return messages(caplog, logging.ERROR)


@pytest.mark.parametrize(
    "limit, total, refused",
    [(100, 100, False), (100, 101, True), (None, 101, False), (8192, 10 ** 30, True)],
)
def test_a_total_above_the_limit_is_refused_before_anything_is_allocated(
        broker, caplog, sender, buffers_of, module_values, limit, total, refused):
    module_values(CHUNK_MAX_TOTAL=limit)
    with caplog.at_level(logging.ERROR, logger=QUASTOR_LOGGER):
        result = broker.run(broker.manager._handle_chunk_message("addin", sender, piece("big", 0, total, "{")))
    assert result is None
    if refused:
        assert errors(caplog) == ["[BusinessLayer] Invalid chunk message: total_chunks %d exceeds the limit of %d"
                                  % (total, limit)]
        assert buffers_of(sender) == {}
    else:
        assert errors(caplog) == []
        assert buffers_of(sender)["big"]["total"] == total


def test_the_default_limits_let_a_message_of_tens_of_mib_through(broker, sender):
    for name, default in DEFAULT_LIMITS.items():
        assert getattr(broker.quastor, name, default) == default
    whole = {"type": "large_result", "content": "q" * (40 * MIB)}
    pieces = pieces_of(whole)
    assert len(pieces) == 641
    results = broker.run(feed(broker.manager, "kernel", sender, pieces[::-1]), timeout=120)
    assert results[-1] == whole
    assert all(result is None for result in results[:-1])


def test_a_message_longer_than_the_character_limit_is_dropped_and_its_other_pieces_ignored(
        broker, caplog, sender, buffers_of, module_values):
    module_values(CHUNK_MAX_CHARS=10)
    with caplog.at_level(logging.ERROR, logger=QUASTOR_LOGGER):
        results = broker.run(feed(broker.manager, "addin", sender, [
            piece("long", 0, 3, "123456"),
            piece("long", 1, 3, "7890"),    # 10 characters: still within the limit
        ]))
        stored = buffers_of(sender)
        later = broker.run(feed(broker.manager, "addin", sender, [
            piece("long", 2, 3, "X"),       # the 11th character
            piece("long", 0, 3, "1"),       # a later piece of the dropped message opens nothing
        ]))
    assert results == [None, None] and later == [None, None]
    assert stored["long"]["received"] == 2
    assert errors(caplog) == ["[BusinessLayer] Chunked message long from %s exceeds the limit of 10 characters; "
                              "dropping it" % sender]
    assert buffers_of(sender) == {}


def test_a_first_piece_longer_than_the_character_limit_opens_no_buffer(broker, caplog, sender, buffers_of, module_values):
    module_values(CHUNK_MAX_CHARS=4)
    with caplog.at_level(logging.ERROR, logger=QUASTOR_LOGGER):
        broker.run(broker.manager._handle_chunk_message("addin", sender, piece("first", 0, 2, "12345")))
    assert errors(caplog) == ["[BusinessLayer] Chunked message first from %s exceeds the limit of 4 characters; "
                              "dropping it" % sender]
    assert buffers_of(sender) == {}


def test_a_sender_has_a_bounded_number_of_open_buffers(broker, caplog, sender, buffers_of, module_values):
    module_values(CHUNK_MAX_OPEN_PER_SENDER=2)
    other = new_id("sender")
    try:
        with caplog.at_level(logging.ERROR, logger=QUASTOR_LOGGER):
            broker.run(feed(broker.manager, "addin", sender, [piece("a", 0, 2, "{"), piece("b", 0, 2, "{")]))
            refused = broker.run(feed(broker.manager, "addin", sender, [piece("c", 0, 2, "{"), piece("c", 1, 2, "}")]))
            # Another sender has its own count.
            broker.run(broker.manager._handle_chunk_message("addin", other, piece("c", 0, 2, "{")))
            open_before = sorted(buffers_of(sender))
            # A completed message frees its place for a new one.
            completed = broker.run(broker.manager._handle_chunk_message("addin", sender, piece("a", 1, 2, "}")))
            broker.run(broker.manager._handle_chunk_message("addin", sender, piece("d", 0, 2, "{")))
        assert refused == [None, None]
        assert errors(caplog) == ["[BusinessLayer] Too many open chunk buffers for %s (limit 2), refusing chunk_id c"
                                  % sender]
        assert open_before == ["a", "b"]
        assert list(buffers_of(other)) == ["c"]
        assert completed == {}
        assert sorted(buffers_of(sender)) == ["b", "d"]
    finally:
        broker.call(broker.manager.disconnect, "addin", other)


def test_a_buffer_without_a_new_piece_for_the_time_out_is_dropped(broker, caplog, sender, buffers_of, module_values):
    module_values(CHUNK_BUFFER_TIMEOUT=0.2)
    with caplog.at_level(logging.WARNING, logger=QUASTOR_LOGGER):
        broker.run(feed(broker.manager, "addin", sender, [piece("idle", 0, 3, "{"), piece("idle", 2, 3, "}")]))
        line = wait_for_log(caplog, "Dropping chunk buffer for chunk_id idle")
        late = broker.run(broker.manager._handle_chunk_message("addin", sender, piece("idle", 1, 3, "")))
    assert line == ("[BusinessLayer] Dropping chunk buffer for chunk_id idle from %s: no piece for 0.2 s "
                    "(2 of 3 received)" % sender)
    assert late is None
    assert buffers_of(sender) == {}


def test_an_index_outside_the_buffer_drops_the_message(broker, caplog, sender, buffers_of):
    with caplog.at_level(logging.ERROR, logger=QUASTOR_LOGGER):
        # The first piece made a buffer of 3 slots; a piece claiming 5 pieces is taken while its index fits.
        broker.run(feed(broker.manager, "addin", sender, [piece("odd", 0, 3, "{"), piece("odd", 1, 5, "")]))
        stored = buffers_of(sender)["odd"]
        results = broker.run(feed(broker.manager, "addin", sender, [
            piece("odd", 3, 5, "x"),
            piece("odd", 2, 3, "}"),    # nothing of the dropped message is taken any more
        ]))
    assert stored == {"chunks": ["{", "", None], "received": 2, "total": 3}
    assert results == [None, None]
    assert errors(caplog) == ["[BusinessLayer] Invalid chunk_index 3 for a chunk buffer of 3 pieces, chunk_id odd; "
                              "dropping the message"]
    assert buffers_of(sender) == {}


@pytest.mark.parametrize("data, type_name", [(5, "int"), ([1], "list"), ({"a": 1}, "dict"), (True, "bool"), (1.5, "float")])
def test_data_that_is_not_text_drops_the_message(broker, caplog, sender, buffers_of, data, type_name):
    with caplog.at_level(logging.ERROR, logger=QUASTOR_LOGGER):
        broker.run(feed(broker.manager, "addin", sender, [piece("bad", 0, 3, '{"type": "x"')]))
        results = broker.run(feed(broker.manager, "addin", sender, [
            piece("bad", 1, 3, data),
            piece("bad", 1, 3, ", "),
            piece("bad", 2, 3, '"y": 1}'),
        ]))
    assert results == [None, None, None]
    assert errors(caplog) == ["[BusinessLayer] Invalid chunk message: data must be text, not %s, chunk_id bad; "
                              "dropping the message" % type_name]
    assert buffers_of(sender) == {}


def test_data_null_is_counted_and_reported_when_the_count_is_complete(broker, caplog, sender, buffers_of):
    with caplog.at_level(logging.ERROR, logger=QUASTOR_LOGGER):
        results = broker.run(feed(broker.manager, "addin", sender, [
            piece("n", 0, 2, None), piece("n", 1, 2, "{}"),
        ]))
    assert results == [None, None]
    assert errors(caplog) == ["[BusinessLayer] Incomplete chunk buffer for chunk_id n"]
    assert buffers_of(sender) == {}


def test_a_refused_chunk_id_is_forgotten_with_its_sender(broker, sender, module_values):
    module_values(CHUNK_MAX_CHARS=3)
    refused = broker.run(feed(broker.manager, "addin", sender, [piece("again", 0, 2, "{}{}"), piece("again", 1, 2, "")]))
    module_values(CHUNK_MAX_CHARS=None)
    still_refused = broker.run(broker.manager._handle_chunk_message("addin", sender, piece("again", 0, 1, "{}")))
    broker.call(broker.manager.disconnect, "addin", sender)
    taken = broker.run(broker.manager._handle_chunk_message("addin", sender, piece("again", 0, 1, '{"type": "ok"}')))
    assert refused == [None, None] and still_refused is None
    assert taken == {"type": "ok"}


def test_a_limit_that_is_no_number_is_reported_as_a_type_error(broker, sender, module_values):
    module_values(CHUNK_MAX_TOTAL="many")
    with pytest.raises(TypeError, match="CHUNK_MAX_TOTAL must be a number or None, not str"):
        broker.run(broker.manager._handle_chunk_message("addin", sender, piece("t", 0, 1, "{}")))


def test_a_large_message_keeps_its_text_exactly(broker, sender):
    whole = {"type": "exact", "text": "".join(chr(c) for c in range(32, 0x3000)) * 40, "emoji": "😀" * 10000}
    pieces = pieces_of(whole)  # escaped text, cut anywhere, also inside an escape sequence
    assert len(pieces) > 10
    assert broker.run(feed(broker.manager, "addin", sender, pieces[::-1]))[-1] == whole
