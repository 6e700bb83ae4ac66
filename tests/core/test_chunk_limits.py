"""Bounds on what the reassembly holds: pieces per message, characters per message, chunk data of all
senders, open buffers per sender, time without a piece; wholes the JSON reader refuses; and pieces that
would leave a buffer stuck."""

from __future__ import annotations

import asyncio
import logging

import pytest

from support import FakeAddin
from support.ids import new_id
from support.log_watch import LogWatch, QUASTOR_LOGGER
from support.peers import connected_in_order
from support.waiting import wait_until

from .chunk_pieces import cut, feed, piece, pieces_of

MIB = 1024 * 1024
DEFAULT_LIMITS = {"CHUNK_MAX_TOTAL": 8192, "CHUNK_MAX_CHARS": 128 * MIB, "CHUNK_MAX_TOTAL_BYTES": 256 * MIB,
                  "CHUNK_MAX_OPEN_PER_SENDER": 8, "CHUNK_BUFFER_TIMEOUT": 60.0}


def errors(caplog):
    return LogWatch(caplog, None).lines(logging.ERROR)


def held_bytes(broker) -> int:
    """Bytes of piece data in the buffers of all senders, counted as the cap counts them (1, 2 or 4 a character)."""

    def width(text):
        widest = max(map(ord, text), default=0)
        return 1 if widest < 0x100 else 2 if widest < 0x10000 else 4

    return broker.call(lambda: sum(len(slot) * width(slot) for inner in broker.manager._chunk_buffers.values()
                                   for buffer in inner.values() for slot in buffer["chunks"]
                                   if isinstance(slot, str)))


def loop_errors(caplog):
    """Exceptions that escaped a task of the broker's loop: the loop reports them on the "asyncio" logger."""
    return [record.getMessage() for record in caplog.records if record.name == "asyncio"]


# --- End to end: an add-in's pieces over the real host ---------------------------------------------------------------

NESTED_TOO_DEEP = "[" * 100000 + "]" * 100000
TOO_MANY_DIGITS = '{"type": "ping", "n": %s}' % ("7" * 5000)


@pytest.mark.parametrize("whole, reason", [
    (NESTED_TOO_DEEP, "maximum recursion depth exceeded while decoding a JSON array"),
    (TOO_MANY_DIGITS, "for integer string conversion"),
    ('{"type": "ping"', "Expecting ',' delimiter"),
], ids=["nested-too-deep", "too-many-digits", "not-json"])
def test_a_whole_the_json_reader_refuses_is_logged_and_the_connection_goes_on(
        broker, workbook, broker_log, quiet_connections, whole, reason):
    async def scenario():
        async with connected_in_order(FakeAddin(broker.base_url, workbook)) as addin:
            for p in cut(whole, "refused-" + workbook, size=50000):
                await addin.send(p)
            line = await broker_log.wait_for("Failed to parse reassembled message: ", logging.ERROR)
            await addin.send({"type": "ping"})
            await addin.wait_for("pong")
            return line

    line = asyncio.run(scenario())
    assert line.startswith("Failed to parse reassembled message: ") and reason in line
    assert loop_errors(broker_log._caplog) == []


def test_an_addin_that_abandoned_messages_still_gets_a_new_one_through(broker, workbook, broker_log, quiet_connections):
    abandoned = ["abandoned-%d-%s" % (n, workbook) for n in range(8)]

    async def scenario():
        async with connected_in_order(FakeAddin(broker.base_url, workbook)) as addin:
            for chunk_id in abandoned:
                await addin.send(piece(chunk_id, 0, 2, '{"type": "ping", '))
            for p in cut('{"type": "ping"}', "new-" + workbook, size=5):
                await addin.send(p)
            await addin.wait_for("pong")
            return await broker_log.wait_for("Too many open chunk buffers for " + workbook, logging.WARNING)

    line = asyncio.run(scenario())
    # The first abandoned message, the one longest without a piece, made room.
    assert line.startswith("[BusinessLayer] Too many open chunk buffers for %s (limit 8): dropping chunk_id %s "
                           "(1 of 2 received), no piece for " % (workbook, abandoned[0]))
    assert line.endswith(" s, to make room for chunk_id new-" + workbook)
    assert broker_log.lines(logging.ERROR) == []


def test_chunk_data_of_all_senders_is_capped_over_the_wire(broker, broker_log, module_values, quiet_connections):
    first, second = new_id(), new_id()
    cap = held_bytes(broker) + 100
    module_values(CHUNK_MAX_TOTAL_BYTES=cap)

    async def scenario():
        async with connected_in_order(FakeAddin(broker.base_url, first), FakeAddin(broker.base_url, second)) \
                as (one, two):
            await one.send(piece("held-" + first, 0, 2, " " * 80))
            await wait_until(lambda: held_bytes(broker) == cap - 20, "the first add-in's piece to be held")
            await two.send(piece("big-" + second, 0, 2, " " * 21))
            line = await broker_log.wait_for("Chunked message big-", logging.ERROR)
            # What fits under the cap still passes, for either sender.
            for p in cut('{"type": "ping"}', "small-" + second, size=5):
                await two.send(p)
            await two.wait_for("pong")
            return line

    line = asyncio.run(scenario())
    assert line == ("[BusinessLayer] Chunked message big-%s from %s would take the chunk data buffered for all "
                    "senders past the limit of %d bytes; dropping it" % (second, second, cap))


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


def test_a_sender_at_its_open_buffer_limit_drops_the_one_longest_without_a_piece(
        broker, caplog, sender, buffers_of, module_values):
    module_values(CHUNK_MAX_OPEN_PER_SENDER=2)
    other = new_id("sender")
    try:
        with caplog.at_level(logging.WARNING, logger=QUASTOR_LOGGER):
            # "a" opened first but had a piece since: "b" has gone longest without one.
            broker.run(feed(broker.manager, "addin", sender, [
                piece("a", 0, 3, "{"), piece("b", 0, 2, "{"), piece("a", 1, 3, "")]))
            broker.run(broker.manager._handle_chunk_message("addin", sender, piece("c", 0, 2, "{")))
            # Another sender has its own count.
            broker.run(broker.manager._handle_chunk_message("addin", other, piece("c", 0, 2, "{")))
            open_after = sorted(buffers_of(sender))
            # The rest of the dropped message is ignored; the others complete.
            late = broker.run(broker.manager._handle_chunk_message("addin", sender, piece("b", 1, 2, "}")))
            completed = broker.run(feed(broker.manager, "addin", sender, [piece("a", 2, 3, "}"),
                                                                          piece("c", 1, 2, "}")]))
        warnings = LogWatch(caplog, None).lines(logging.WARNING)
        assert len(warnings) == 1
        assert warnings[0].startswith("[BusinessLayer] Too many open chunk buffers for %s (limit 2): dropping "
                                      "chunk_id b (1 of 2 received), no piece for " % sender)
        assert warnings[0].endswith(" s, to make room for chunk_id c")
        assert errors(caplog) == []
        assert open_after == ["a", "c"]
        assert list(buffers_of(other)) == ["c"]
        assert late is None and completed == [{}, {}]
        assert buffers_of(sender) == {}
    finally:
        broker.call(broker.manager.disconnect, "addin", other)


def test_a_lowered_open_buffer_limit_drops_as_many_as_needed_and_zero_refuses(
        broker, caplog, sender, buffers_of, module_values):
    broker.run(feed(broker.manager, "addin", sender, [piece(name, 0, 2, "{") for name in "abcd"]))
    module_values(CHUNK_MAX_OPEN_PER_SENDER=2)
    with caplog.at_level(logging.WARNING, logger=QUASTOR_LOGGER):
        broker.run(broker.manager._handle_chunk_message("addin", sender, piece("e", 0, 2, "{")))
        after_lowering = sorted(buffers_of(sender))
        module_values(CHUNK_MAX_OPEN_PER_SENDER=0)
        refused = broker.run(broker.manager._handle_chunk_message("addin", sender, piece("f", 0, 2, "{")))
    assert after_lowering == ["d", "e"]
    assert [line.split("dropping chunk_id ")[1][0] for line in LogWatch(caplog, None).lines(logging.WARNING)] == ["a", "b", "c"]
    assert refused is None
    assert errors(caplog) == ["[BusinessLayer] Too many open chunk buffers for %s (limit 0), refusing chunk_id f"
                              % sender]
    assert sorted(buffers_of(sender)) == ["d", "e"]


@pytest.mark.parametrize("data, refused", [
    ("1234567890", False), ("\u20ac" * 5, False), ("\u20ac" * 6, True), ("\U0001f600" * 2, False),
    ("\U0001f600" * 3, True), ("\u00e9" * 10, False),
], ids=["ascii-10", "2-byte-10", "2-byte-12", "4-byte-8", "4-byte-12", "latin-10"])
def test_the_cap_on_all_senders_counts_the_bytes_of_the_held_text(
        broker, caplog, sender, buffers_of, module_values, data, refused):
    cap = held_bytes(broker) + 10
    module_values(CHUNK_MAX_TOTAL_BYTES=cap)
    with caplog.at_level(logging.ERROR, logger=QUASTOR_LOGGER):
        broker.run(broker.manager._handle_chunk_message("addin", sender, piece("w", 0, 2, data)))
    if refused:
        assert errors(caplog) == ["[BusinessLayer] Chunked message w from %s would take the chunk data buffered "
                                  "for all senders past the limit of %d bytes; dropping it" % (sender, cap)]
        assert buffers_of(sender) == {}
    else:
        assert errors(caplog) == []
        assert buffers_of(sender)["w"]["chunks"] == [data, None]


def test_held_bytes_are_given_back_when_a_message_completes_is_dropped_or_its_sender_leaves(
        broker, sender, module_values):
    other = new_id("sender")
    base = held_bytes(broker)
    module_values(CHUNK_MAX_TOTAL_BYTES=base + 10, CHUNK_MAX_OPEN_PER_SENDER=1)
    take = broker.manager._handle_chunk_message
    try:
        for ending in ["complete", "too long", "evicted", "sender left"]:
            broker.run(take("addin", sender, piece("m-" + ending, 0, 2, "{" + " " * 8)))
            if ending == "complete":
                broker.run(take("addin", sender, piece("m-complete", 1, 2, "}")))
            elif ending == "too long":
                module_values(CHUNK_MAX_CHARS=9)
                broker.run(take("addin", sender, piece("m-too long", 1, 2, "}")))
                module_values(CHUNK_MAX_CHARS=None)
            elif ending == "evicted":
                broker.run(take("addin", sender, piece("m-evictor", 0, 2, "")))
                broker.run(take("addin", sender, piece("m-evictor", 1, 2, "{}")))
            else:
                broker.call(broker.manager.disconnect, "addin", sender)
            # The whole room is free again: another sender may fill it up to the cap.
            assert held_bytes(broker) == base, ending
            assert broker.run(take("addin", other, piece("fill-" + ending, 0, 1, "{" + " " * 8 + "}"))) == {}
    finally:
        broker.call(broker.manager.disconnect, "addin", other)


def test_a_buffer_without_a_new_piece_for_the_time_out_is_dropped(broker, caplog, sender, buffers_of, module_values):
    module_values(CHUNK_BUFFER_TIMEOUT=0.2)
    with caplog.at_level(logging.WARNING, logger=QUASTOR_LOGGER):
        broker.run(feed(broker.manager, "addin", sender, [piece("idle", 0, 3, "{"), piece("idle", 2, 3, "}")]))
        line = LogWatch(caplog, None).wait_for_blocking("Dropping chunk buffer for chunk_id idle")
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
