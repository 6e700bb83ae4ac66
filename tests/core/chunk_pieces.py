"""Chunked messages as a peer writes them: cutting a message into pieces and handing pieces to the reassembly."""

from __future__ import annotations

import json
import uuid
from typing import Iterable, List, Optional

# Characters of JSON text per piece, as the broker's own default.
CHUNK_SIZE = 65536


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
