"""Standard output of the kernel as "stdout" messages, user-code standard error as "stderr".

``sys.stdout`` and ``sys.stderr`` are replaced by streams that still write to
the inherited streams (the broker's console) and also hand complete lines to
a send function. Each call runs inside `running_call`, which tags the output
of its thread with the call's source and request id and collects what the
call printed for the reply's "logs". Standard error is forwarded only from
calls, so the kernel's own log lines never travel as messages.
"""

from __future__ import annotations

import io
import sys
import threading
import weakref
from contextlib import contextmanager
from typing import Callable, Iterator, List, Optional

# Characters held back waiting for a line end before they are sent anyway.
MAX_PENDING_CHARS = 8192

_thread_state = threading.local()

# Every forwarding stream, so that the end of a call can send each one's unfinished line.
_streams: "weakref.WeakSet[ForwardingStream]" = weakref.WeakSet()


class CallOutput:
    """What one running call printed, and how its output is tagged."""

    def __init__(self, source: str, request_id: object) -> None:
        self.source = source
        self.request_id = request_id
        self._printed: List[str] = []

    def record(self, text: str) -> None:
        self._printed.append(text)

    @property
    def printed(self) -> str:
        return "".join(self._printed)


def current_call() -> Optional[CallOutput]:
    return getattr(_thread_state, "call", None)


class ForwardingStream(io.TextIOBase):
    """A text stream that writes through to `original` and sends whole lines as messages."""

    def __init__(
        self,
        original,
        message_type: str,
        send: Callable[[dict], None],
        workbook_id: str,
        only_in_calls: bool = False,
        record_in_logs: bool = True,
    ) -> None:
        super().__init__()
        self.original = original
        self.message_type = message_type
        self._send = send
        self._workbook_id = workbook_id
        self._only_in_calls = only_in_calls
        self._record_in_logs = record_in_logs
        self._pending = threading.local()
        _streams.add(self)

    # --- the stream interface ---------------------------------------------
    @property
    def encoding(self):  # type: ignore[override]
        return getattr(self.original, "encoding", "utf-8")

    @property
    def errors(self):  # type: ignore[override]
        return getattr(self.original, "errors", "strict")

    def isatty(self) -> bool:
        return False

    def fileno(self) -> int:
        if self.original is None:
            raise io.UnsupportedOperation("fileno")
        return self.original.fileno()

    def writable(self) -> bool:
        return True

    def write(self, text: str) -> int:
        if not isinstance(text, str):
            raise TypeError("write() argument must be str, not %s" % type(text).__name__)
        self._write_original(text)
        if getattr(_thread_state, "sending", False):
            return len(text)
        call = current_call()
        if self._only_in_calls and call is None:
            return len(text)
        if call is not None and self._record_in_logs:
            call.record(text)
        pending = getattr(self._pending, "text", "") + text
        cut = pending.rfind("\n") + 1
        if len(pending) > MAX_PENDING_CHARS:
            cut = len(pending)
        self._pending.text = pending[cut:]
        if cut:
            self._emit(pending[:cut], call)
        return len(text)

    def flush(self) -> None:
        """Send what this thread has written without a line end yet."""
        pending = getattr(self._pending, "text", "")
        if pending:
            self._pending.text = ""
            self._emit(pending, current_call())
        if self.original is not None:
            try:
                self.original.flush()
            except (OSError, ValueError):
                pass

    # --- internals ----------------------------------------------------------
    def _write_original(self, text: str) -> None:
        if self.original is None:
            return
        try:
            self.original.write(text)
        except (OSError, ValueError):
            # The inherited stream may be closed or gone; the message still goes out.
            pass

    def _emit(self, text: str, call: Optional[CallOutput]) -> None:
        message = {"type": self.message_type, "content": text, "workbook_id": self._workbook_id}
        if call is not None:
            message["source"] = call.source
            if call.request_id is not None:
                message["request_id"] = call.request_id
        # Anything the send path writes to these streams must not be sent again.
        _thread_state.sending = True
        try:
            self._send(message)
        except Exception:  # noqa: BLE001 - output must never break the code that prints
            pass
        finally:
            _thread_state.sending = False


@contextmanager
def running_call(source: str, request_id: object) -> Iterator[CallOutput]:
    """Tag this thread's output for one call; send its unfinished line when the call ends."""
    call = CallOutput(source, request_id)
    previous = current_call()
    _thread_state.call = call
    try:
        yield call
    finally:
        for stream in list(_streams):
            stream.flush()
        _thread_state.call = previous


def install_forwarders(send: Callable[[dict], None], workbook_id: str) -> Callable[[], None]:
    """Replace ``sys.stdout`` and ``sys.stderr``; return the function that puts the old ones back."""
    old_stdout, old_stderr = sys.stdout, sys.stderr
    sys.stdout = ForwardingStream(old_stdout, "stdout", send, workbook_id)
    sys.stderr = ForwardingStream(old_stderr, "stderr", send, workbook_id, only_in_calls=True, record_in_logs=False)

    def restore() -> None:
        for stream in (sys.stdout, sys.stderr):
            if isinstance(stream, ForwardingStream):
                stream.flush()
        sys.stdout, sys.stderr = old_stdout, old_stderr

    return restore
