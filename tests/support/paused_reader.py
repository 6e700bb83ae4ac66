"""A peer whose reading the test pauses and resumes, and the amounts of data that fill a socket for sure.

`PausedReader` connects through the real host as ``<client type>/<client id>`` with small socket
buffers and no compression, takes the greeting, and then reads nothing until the test resumes it;
meanwhile it can still send. What the broker sends it piles up in the broker's socket and then in the
broker's own queue for it, so a test can hold the broker's sends to that peer for as long as it likes
and release them at a moment of its choosing. Once resumed it records everything it reads, in order.
"""

from __future__ import annotations

import asyncio
import json
from typing import List, Optional

from websockets.exceptions import ConnectionClosed

from .recording import MessageRecorder, Predicate, decode_frame
from .stuck_peer import connect_with_buffers
from .waiting import WAIT, wait_until

# Bytes of the peer's socket buffers: small next to FILLING_BYTES, so that what the broker sends it stays
# on the broker's side, and what it sends waits for the broker soon after the broker stops reading it.
SOCKET_BUFFER = 64 * 1024


def _largest_send_buffer() -> int:
    """The largest send buffer the system lets a TCP socket grow to (tcp_wmem's maximum), 4 MiB if unknown."""
    try:
        with open("/proc/sys/net/ipv4/tcp_wmem") as limits:
            return int(limits.read().split()[2])
    except (OSError, ValueError, IndexError):
        return 4 * 1024 * 1024


# Bytes that a paused peer's connection cannot take in, whatever the system's buffers: one message this
# large, written to a peer that reads nothing, stays partly in the host's own write buffer, so that every
# later send to that peer has to wait until the peer reads again.
FILLING_BYTES = max(8 * 1024 * 1024, 2 * _largest_send_buffer())

# The filling sends under way on the broker's loop (the loop holds its tasks only weakly).
_filling: set = set()


async def fill(broker, client_type: str, client_id: str) -> None:
    """Issues one FILLING_BYTES message to the peer on the broker's loop and returns once it is issued, not
    written: hosts differ in whether such a write completes at once or waits for the peer. Either way every
    later send to a paused peer waits behind it. Its outcome is of no interest (the peer may leave first)."""
    message = {"type": "filling", "data": "x" * FILLING_BYTES}

    async def send_quietly() -> None:
        try:
            await broker.manager.send_message(client_type, client_id, message)
        except Exception:
            pass

    def issue() -> None:
        task = asyncio.ensure_future(send_quietly())
        _filling.add(task)
        task.add_done_callback(_filling.discard)

    await asyncio.wrap_future(asyncio.run_coroutine_threadsafe(_issued(issue), broker.loop))


async def _issued(issue) -> None:
    issue()
    await asyncio.sleep(0)  # the send's task takes its first step, which issues the message


class PausedReader:
    """Connected as ``<client type>/<client id>``; reads nothing between its greeting and `resume()`."""

    def __init__(self, base_url: str, client_type: str, client_id: str) -> None:
        self.url = "%s/ws/%s/%s" % (base_url.rstrip("/"), client_type, client_id)
        self.recorder: Optional[MessageRecorder] = None
        self._connection = None
        self._reader: Optional[asyncio.Task] = None

    async def connect(self, timeout: float = WAIT) -> "PausedReader":
        self._connection = await connect_with_buffers(self.url, SOCKET_BUFFER, SOCKET_BUFFER, timeout)
        self.recorder = MessageRecorder()
        self.recorder.record(decode_frame(await asyncio.wait_for(self._connection.recv(), timeout)))
        self._connection.transport.pause_reading()
        return self

    async def send(self, message: dict) -> None:
        """Sends one message; waits while the broker does not take what was sent before."""
        await self._connection.send(json.dumps(message))

    async def drained(self, timeout: float = WAIT) -> None:
        """Waits until everything sent is in the socket (nothing left in the transport's buffer); with the small
        send buffer, that is once the broker has taken in all but the last few KiB."""
        transport = self._connection.transport
        await wait_until(lambda: transport.get_write_buffer_size() == 0, "the peer's own sends to drain", timeout)

    def resume(self) -> None:
        """Reads again, recording every message from now on."""
        self._connection.transport.resume_reading()
        self._reader = asyncio.ensure_future(self._read())

    async def _read(self) -> None:
        assert self.recorder is not None
        try:
            async for frame in self._connection:
                self.recorder.record(decode_frame(frame))
        except ConnectionClosed:
            pass
        finally:
            self.recorder.mark_closed()

    @property
    def received(self) -> List[dict]:
        return self.recorder.messages if self.recorder is not None else []

    def messages_of(self, message_type: str, predicate: Optional[Predicate] = None) -> List[dict]:
        return self.recorder.of_type(message_type, predicate) if self.recorder is not None else []

    async def wait_for(self, message_type: Optional[str], predicate: Optional[Predicate] = None,
                       timeout: float = WAIT) -> dict:
        assert self.recorder is not None, "not connected"
        return await self.recorder.wait_for(message_type, predicate, timeout)

    async def wait_for_count(self, message_type: Optional[str], count: int, predicate: Optional[Predicate] = None,
                             timeout: float = WAIT) -> List[dict]:
        assert self.recorder is not None, "not connected"
        return await self.recorder.wait_for_count(message_type, count, predicate, timeout)

    async def close(self) -> None:
        """Closes with the closing handshake (bounded), reading again so that the handshake can complete."""
        if self._connection is None:
            return
        if self._reader is None:
            self.resume()
        try:
            await asyncio.wait_for(self._connection.close(), WAIT)
        except (asyncio.TimeoutError, OSError):
            self._connection.transport.abort()
        await asyncio.gather(self._reader, return_exceptions=True)

    def abort(self) -> None:
        """Drops the connection at once, without the closing handshake (as a process that dies)."""
        self._connection.transport.abort()
