"""Throughput of the broker's reassembly of a chunked message.

A 64 MiB message is cut into 1,024 pieces of CHUNK_SIZE characters, handed to
`manager._handle_chunk_message` in random order, and reassembled and parsed.
The same text is also put together with a plain `"".join` and `json.loads` in
the same run, as the floor the reassembly is measured against.

Run: PYTHONPATH=python python3 bench/chunk_reassembly.py   (after scripts/dev-build,
or against an installed package). Prints MB/s of each and their ratio.
"""

from __future__ import annotations

import asyncio
import gc
import json
import random
import time

from vexolt_master.business_layer import quastor

MIB = 1024 * 1024
PIECES = 1024
ROUNDS = 5


def records_text(size: int) -> str:
    """A JSON object of `size` characters: rows of small records, as a large result would be."""
    row = {"id": 0, "name": "cell", "value": 3.25, "tags": ["a", "b"], "note": "x" * 40}
    count = size // (len(json.dumps(row)) + 10)  # room for the longer ids
    text = json.dumps({"type": "bench_result", "rows": [dict(row, id=i) for i in range(count)]})
    return pad(text, size)


def blob_text(size: int) -> str:
    """A JSON object of `size` characters that is mostly one long text, as a file's content would be."""
    return pad(json.dumps({"type": "bench_result", "content": ""}), size)


def pad(text: str, size: int) -> str:
    """`text` (a JSON object) with a text field added so that it is exactly `size` characters long."""
    padding = size - len(text) - len(', "pad": ""')
    text = text[:-1] + ', "pad": "' + "p" * padding + '"}'
    assert len(text) == size
    return text


def make_pieces(text: str, chunk_id: str) -> list:
    size = quastor.CHUNK_SIZE
    total = (len(text) + size - 1) // size
    pieces = [
        {"type": "chunk", "chunk_id": chunk_id, "chunk_index": index, "total_chunks": total,
         "data": text[index * size:(index + 1) * size], "original_type": "bench_result"}
        for index in range(total)
    ]
    random.shuffle(pieces)
    return pieces


async def reassemble(pieces: list) -> dict:
    whole = None
    for piece in pieces:
        whole = await quastor.manager._handle_chunk_message("kernel", "bench-wb", piece)
    return whole


def timed(function) -> float:
    gc.collect()  # each run starts from the same heap
    start = time.perf_counter()
    function()
    return time.perf_counter() - start


def measure(text: str, loop: asyncio.AbstractEventLoop) -> tuple:
    """Best times of the broker's reassembly and of the plain join and parse, over ROUNDS runs."""
    data = [text[i:i + quastor.CHUNK_SIZE] for i in range(0, len(text), quastor.CHUNK_SIZE)]
    assert len(data) == PIECES
    broker_times, plain_times = [], []
    for round_no in range(ROUNDS):
        pieces = make_pieces(text, "bench-%d" % round_no)
        wholes = []
        broker_times.append(timed(lambda: wholes.append(loop.run_until_complete(reassemble(pieces)))))
        plain_times.append(timed(lambda: wholes.append(json.loads("".join(data)))))
        assert wholes[0] == wholes[1]
        del wholes, pieces
    return min(broker_times), min(plain_times)


def main() -> None:
    loop = asyncio.new_event_loop()
    print("a message of 64 MiB of JSON text in %d pieces of %d characters, handed over in random order;"
          % (PIECES, quastor.CHUNK_SIZE))
    print("best of %d runs; MB = 10^6 characters" % ROUNDS)
    print("%-22s %-34s %9s %9s %7s" % ("message", "", "seconds", "MB/s", "ratio"))
    for name, build in (("records", records_text), ("one long text field", blob_text)):
        text = build(64 * MIB)
        megabytes = len(text) / 1e6
        broker, plain = measure(text, loop)
        print("%-22s %-34s %9.3f %9.1f" % (name, "broker (_handle_chunk_message)", broker, megabytes / broker))
        print("%-22s %-34s %9.3f %9.1f %7.2f" % ("", 'plain "".join + json.loads', plain, megabytes / plain,
                                                broker / plain))
    print("ratio = broker time / plain time")
    loop.close()


if __name__ == "__main__":
    main()
