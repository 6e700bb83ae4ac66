"""Fixtures of the chunked-message tests."""

import pytest

from support.ids import new_id


@pytest.fixture
def sender(broker):
    """A fresh sender client id whose chunk buffers are forgotten after the test."""
    client_id = new_id("sender")
    yield client_id
    # With no connection left under the id, disconnecting forgets its chunk buffers.
    broker.call(broker.manager.disconnect, "addin", client_id)


@pytest.fixture
def buffers_of(broker):
    """Reads a sender's chunk buffers on the broker's loop: chunk id -> copy of the buffer."""

    def read(client_id):
        def snapshot():
            inner = broker.manager._chunk_buffers.get(client_id, {})
            return {key: {"chunks": list(b["chunks"]), "received": b["received"], "total": b["total"]}
                    for key, b in inner.items()}

        return broker.call(snapshot)

    return read
