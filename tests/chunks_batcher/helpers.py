"""Shared pieces of the chunking and batching tests: ids, cutting messages into pieces, log waits."""

from __future__ import annotations

import asyncio
import json
import time
import uuid
from typing import Iterable, List, Optional

QUASTOR_LOGGER = "vexolt_master.business_layer.quastor"
CHUNK_SIZE = 65536
# Generous: CI machines are small and busy.
WAIT_SECONDS = 20.0


def new_id(prefix: str = "wb") -> str:
    return "%s-%s" % (prefix, uuid.uuid4().hex[:12])


def cut(text: str, chunk_id: str, size: int = CHUNK_SIZE, original_type: str = "unknown") -> List[dict]:
    """The chunk messages that carry `text`, in index order, as a peer writes them."""
    total = (len(text) + size - 1) // size
    return [
        {"type": "chunk", "chunk_id": chunk_id, "chunk_index": index, "total_chunks": total,
         "data": text[index * size:(index + 1) * size], "original_type": original_type}
        for index in range(total)
    ]


def pieces_of(message: dict, chunk_id: Optional[str] = None, size: int = CHUNK_SIZE) -> List[dict]:
    return cut(json.dumps(message), chunk_id or str(uuid.uuid4()), size, message.get("type", "unknown"))


def piece(chunk_id, index, total, data="", **extra) -> dict:
    return {"type": "chunk", "chunk_id": chunk_id, "chunk_index": index, "total_chunks": total, "data": data, **extra}


async def feed(manager, client_type: str, client_id: str, pieces: Iterable[dict]) -> list:
    """Hands pieces to the reassembly one after another, on the broker's loop; returns every result."""
    return [await manager._handle_chunk_message(client_type, client_id, p) for p in pieces]


def messages(caplog, level: Optional[int] = None) -> List[str]:
    return [r.getMessage() for r in caplog.records if level is None or r.levelno == level]


def wait_until(probe, what: str, timeout: float = WAIT_SECONDS):
    """Polls `probe` (a plain function) until it returns a true value."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = probe()
        if value:
            return value
        time.sleep(0.02)
    raise AssertionError("gave up waiting for %s after %.0f s" % (what, timeout))


async def async_wait_until(probe, what: str, timeout: float = WAIT_SECONDS):
    loop = asyncio.get_running_loop()
    deadline = loop.time() + timeout
    while loop.time() < deadline:
        value = probe()
        if value:
            return value
        await asyncio.sleep(0.02)
    raise AssertionError("gave up waiting for %s after %.0f s" % (what, timeout))


def wait_for_log(caplog, text: str, timeout: float = WAIT_SECONDS) -> str:
    """The first captured log line containing `text`, waiting for it to be logged."""
    return wait_until(lambda: next((m for m in messages(caplog) if text in m), None),
                      "a log line containing %r" % text, timeout)


async def async_wait_for_log(caplog, text: str, timeout: float = WAIT_SECONDS) -> str:
    return await async_wait_until(lambda: next((m for m in messages(caplog) if text in m), None),
                                  "a log line containing %r" % text, timeout)


def in_loop(broker, coroutine, timeout: float = WAIT_SECONDS):
    """Runs a coroutine on the broker's loop from inside a test's own event loop."""
    return asyncio.wrap_future(asyncio.run_coroutine_threadsafe(coroutine, broker.loop))
