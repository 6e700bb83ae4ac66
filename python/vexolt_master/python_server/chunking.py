"""Large messages as "chunk" pieces, both ways, without any I/O.

The broker reassembles pieces of at most CHUNK_SIZE characters of a
message's JSON text, so a large result need not fit into one frame; it may
send large messages to the kernel the same way.
"""

from __future__ import annotations

import json
import logging
import uuid
from typing import Dict, List, Optional

logger = logging.getLogger("vexolt_master.python_server")

# Characters of JSON text per piece; also the size above which a message is cut.
CHUNK_SIZE = 65536

# Incomplete messages kept at once; the oldest is dropped beyond this, so a
# peer that never finishes its pieces cannot fill the kernel's memory.
MAX_OPEN_CHUNKED_MESSAGES = 64

# Pieces per message accepted (4096 pieces = 256 MiB of text); a larger
# announced total would only reserve memory for a message that cannot be taken.
MAX_TOTAL_CHUNKS = 4096


def encode_message(message: dict, chunk_size: int = CHUNK_SIZE) -> List[str]:
    """Return the frames that carry `message`: its JSON text, or the texts of its pieces."""
    text = json.dumps(message)
    if len(text) <= chunk_size:
        return [text]
    chunk_id = str(uuid.uuid4())
    total = (len(text) + chunk_size - 1) // chunk_size
    original_type = message.get("type", "unknown")
    return [
        json.dumps(
            {
                "type": "chunk",
                "chunk_id": chunk_id,
                "chunk_index": index,
                "total_chunks": total,
                "data": text[index * chunk_size : (index + 1) * chunk_size],
                "original_type": original_type,
            }
        )
        for index in range(total)
    ]


class ChunkAssembler:
    """Collects the pieces of chunked messages and returns each message once it is whole."""

    def __init__(self, max_open: int = MAX_OPEN_CHUNKED_MESSAGES) -> None:
        self._max_open = max_open
        self._buffers: Dict[str, List[Optional[str]]] = {}

    def add(self, piece: dict) -> Optional[dict]:
        """Store one piece; return the reassembled message, or None while pieces are missing or on bad input."""
        chunk_id = piece.get("chunk_id")
        index = piece.get("chunk_index")
        total = piece.get("total_chunks")
        data = piece.get("data", "")
        if not isinstance(chunk_id, str) or not _is_int(index) or not _is_int(total):
            logger.warning("Ignoring a chunk without a text chunk_id and integer chunk_index/total_chunks")
            return None
        if not isinstance(data, str):
            logger.warning("Ignoring chunk %s: its data is not text", chunk_id)
            return None
        slots = self._buffers.get(chunk_id)
        if slots is None:
            if total > MAX_TOTAL_CHUNKS:
                logger.warning("Ignoring chunk %s: %d pieces announced, at most %d taken", chunk_id, total, MAX_TOTAL_CHUNKS)
                return None
            if not 0 <= index < total:
                logger.warning("Ignoring chunk %s: index %d outside 0..%d", chunk_id, index, total - 1)
                return None
            slots = self._open_buffer(chunk_id, total)
        if not 0 <= index < len(slots):
            logger.warning("Ignoring chunk %s: index %d outside 0..%d", chunk_id, index, len(slots) - 1)
            return None
        if slots[index] is None:
            slots[index] = data
        if any(slot is None for slot in slots):
            return None
        del self._buffers[chunk_id]
        return _parse_whole(chunk_id, "".join(slots))

    def _open_buffer(self, chunk_id: str, total: int) -> List[Optional[str]]:
        if len(self._buffers) >= self._max_open:
            oldest = next(iter(self._buffers))
            logger.warning("Dropping incomplete chunked message %s", oldest)
            del self._buffers[oldest]
        slots: List[Optional[str]] = [None] * total
        self._buffers[chunk_id] = slots
        return slots


def _is_int(value: object) -> bool:
    return isinstance(value, int) and not isinstance(value, bool)


def _parse_whole(chunk_id: str, text: str) -> Optional[dict]:
    try:
        message = json.loads(text)
    except ValueError as error:
        logger.warning("Reassembled message %s is not JSON: %s", chunk_id, error)
        return None
    if not isinstance(message, dict) or message.get("type") == "chunk":
        logger.warning("Reassembled message %s is not a plain JSON object", chunk_id)
        return None
    return message
