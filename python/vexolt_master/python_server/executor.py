"""Running the workbook's functions on worker threads and building the replies.

Each call gets a daemon thread of its own, so a slow call neither blocks the
receiving of messages nor holds up other calls, and the kernel can exit while
a call still runs. Replies go out through the connection's thread-safe send.
"""

from __future__ import annotations

import asyncio
import inspect
import json
import logging
import os
import threading
import traceback
from typing import Any, Callable, Dict, Iterator

from .module_store import WorkbookModuleStore
from .stdout_forwarder import running_call
from .values import to_json_value

logger = logging.getLogger("vexolt_master.python_server")

# Output of spreadsheet calls (functions, events, streams) and of IDE runs;
# the IDE can show only its own runs.
ADDIN_SOURCE = "addin"
IDE_SOURCE = "ide"

# Keys of an "event_execution" that its reply carries back.
EVENT_KEYS = ("object_name", "event_type", "object_type")

# Characters of a call's printed output that its reply carries as "logs"
# (1 Mi). Longer output keeps its last MAX_LOG_CHARS characters behind a note
# of how many earlier ones were left out, so that a call that prints without
# end is still answered, with its latest output. Read at each reply; the
# kernel's environment variable VEXOLT_KERNEL_MAX_LOG_CHARS sets it at start-up.
MAX_LOG_CHARS = 1024 * 1024

# Characters of JSON text of one message that the broker takes (its module
# value CHUNK_MAX_CHARS, 128 Mi by default); the broker drops a longer one, so
# a reply that would be longer is answered with the call's error instead.
# Read at each reply; the kernel's environment variable
# VEXOLT_KERNEL_MAX_MESSAGE_CHARS sets it at start-up.
MAX_MESSAGE_CHARS = 128 * 1024 * 1024

# The start of "logs" whose earlier output was left out; %d: the characters left out.
LEFT_OUT_NOTE = "[... %d earlier characters of output left out ...]\n"

_PACKAGE_FOLDER = os.path.dirname(os.path.abspath(__file__))


class CallError(Exception):
    """A call that cannot start: its message lacks or misstates what to run."""


class ResultTooLargeError(Exception):
    """A call's result whose message would be longer than the broker takes."""


def bounded_logs(printed: str) -> str:
    """`printed` as a reply's "logs": its last MAX_LOG_CHARS characters, after a note of what was left out."""
    left_out = len(printed) - MAX_LOG_CHARS
    if left_out <= 0:
        return printed
    return LEFT_OUT_NOTE % left_out + printed[left_out:]


def check_size(message: dict) -> None:
    """Raise ResultTooLargeError when the JSON text of `message` is longer than MAX_MESSAGE_CHARS."""
    size = len(json.dumps(message))
    limit = MAX_MESSAGE_CHARS
    if size > limit:
        raise ResultTooLargeError(
            "the result is too large to send: its message would have %d characters of JSON text, "
            "more than the limit of %d" % (size, limit)
        )


def resolve_function(store: WorkbookModuleStore, module_name: str, function_name: str) -> Callable:
    """Import the module and follow the (dotted) function name to a callable."""
    target: Any = store.import_module(module_name)
    for part in function_name.split("."):
        target = getattr(target, part)
    if not callable(target):
        raise TypeError("%s.%s is not callable" % (module_name, function_name))
    return target


def invoke(function: Callable, args: list) -> Any:
    """Call with positional arguments; an awaitable result is run to its end on a private loop."""
    result = function(*args)
    if inspect.isawaitable(result):
        result = asyncio.run(_await(result))
    return result


async def _await(awaitable):
    return await awaitable


def error_payload(error: BaseException) -> Dict[str, str]:
    """The "error" value of a failed call: type, message and a traceback of the user's code only."""
    frames = [
        frame
        for frame in traceback.extract_tb(error.__traceback__)
        if not os.path.abspath(frame.filename).startswith(_PACKAGE_FOLDER + os.sep)
    ]
    lines = ["Traceback (most recent call last):\n"] if frames else []
    lines += traceback.format_list(frames)
    lines += traceback.format_exception_only(type(error), error)
    return {
        "type": type(error).__name__,
        "message": str(error) or type(error).__name__,
        "traceback": "".join(lines),
    }


def call_target(message: dict) -> tuple:
    """(module name, function name, args) of a call message; CallError when one is unusable."""
    module_name = message.get("module_name")
    function_name = message.get("function_name")
    args = message.get("args", [])
    if not isinstance(module_name, str) or not module_name:
        raise CallError("missing module_name")
    if not isinstance(function_name, str) or not function_name:
        raise CallError("missing function_name")
    if args is None:
        args = []
    if not isinstance(args, list):
        raise CallError("args must be a list, not %s" % type(args).__name__)
    return module_name, function_name, args


class CallRunner:
    """Starts calls on worker threads and sends their outcome."""

    def __init__(self, store: WorkbookModuleStore, send: Callable[[dict], None], workbook_id: str) -> None:
        self._store = store
        self._send = send
        self._workbook_id = workbook_id
        self._streams: Dict[object, threading.Event] = {}
        self._streams_lock = threading.Lock()

    # --- entry points, called on the event loop ---------------------------
    def function_call(self, message: dict) -> None:
        """"custom_function_call": answered by "execution_result" or "execution_error"."""
        self._start(self._answer, message, ADDIN_SOURCE, "execution_result", "execution_error", ())

    def event_call(self, message: dict) -> None:
        """"event_execution": answered by "event_execution_result", failed or not."""
        self._start(self._answer, message, ADDIN_SOURCE, "event_execution_result", "event_execution_result", EVENT_KEYS)

    def module_run(self, message: dict) -> None:
        """"run_module" from the IDE: answered by "execution_result", then the result's text as "result_output"."""
        self._start(self._run_module, message)

    def streaming_call(self, message: dict) -> None:
        """"execute_streaming_function": values as "streaming_function_result" until "done"."""
        request_id = message.get("request_id")
        cancelled = threading.Event()
        with self._streams_lock:
            self._streams[_key(request_id)] = cancelled
        self._start(self._run_stream, message, cancelled)

    def cancel_stream(self, request_id: object) -> None:
        with self._streams_lock:
            cancelled = self._streams.get(_key(request_id))
        if cancelled is None:
            logger.debug("No running stream %r to cancel", request_id)
            return
        cancelled.set()

    def _start(self, job: Callable, *args: Any) -> None:
        thread = threading.Thread(target=self._guarded, args=(job,) + args, daemon=True)
        thread.start()

    def _guarded(self, job: Callable, *args: Any) -> None:
        try:
            job(*args)
        except Exception:  # noqa: BLE001 - a failing reply must not kill the worker silently
            logger.exception("Failed to answer a call")

    # --- the jobs, on worker threads -----------------------------------------
    def _answer(self, message: dict, source: str, result_type: str, error_type: str, copied_keys: tuple) -> Dict[str, Any]:
        """Run the call of `message`, send its reply, and return the outcome."""
        request_id = message.get("request_id")
        reply: Dict[str, Any] = {
            "type": result_type,
            "request_id": request_id,
            "workbook_id": self._workbook_id,
            "module_name": message.get("module_name"),
            "function_name": message.get("function_name"),
            "source": source,
        }
        for key in copied_keys:
            reply[key] = message.get(key, "")
        with running_call(source, request_id) as output:
            outcome = self._call(message)
        logs = bounded_logs(output.printed)
        if "error" not in outcome:
            result = to_json_value(outcome["result"])
            try:
                check_size(dict(reply, success=True, result=result, logs=logs))
            except ResultTooLargeError as error:
                outcome = {"error": error_payload(error)}
        if "error" in outcome:
            reply.update(type=error_type, success=False, error=outcome["error"])
        else:
            reply.update(success=True, result=result)
        reply["logs"] = logs
        self._send(reply)
        return outcome

    def _run_module(self, message: dict) -> None:
        outcome = self._answer(message, IDE_SOURCE, "execution_result", "execution_result", ())
        if outcome.get("result") is not None:
            output = {"type": "result_output", "content": repr(outcome["result"]), "source": IDE_SOURCE,
                      "workbook_id": self._workbook_id}
            try:
                check_size(output)
            except ResultTooLargeError as error:
                output["content"] = str(error)
            self._send(output)

    def _run_stream(self, message: dict, cancelled: threading.Event) -> None:
        request_id = message.get("request_id")
        try:
            with running_call(ADDIN_SOURCE, request_id):
                self._stream_values(message, request_id, cancelled)
        finally:
            with self._streams_lock:
                if self._streams.get(_key(request_id)) is cancelled:
                    del self._streams[_key(request_id)]

    def _stream_values(self, message: dict, request_id: object, cancelled: threading.Event) -> None:
        def send(**fields: Any) -> None:
            # A value too large raises here and is answered with the stream's error final message.
            message = {"type": "streaming_function_result", "request_id": request_id, **fields}
            check_size(message)
            self._send(message)

        try:
            module_name, function_name, args = call_target(message)
            produced = resolve_function(self._store, module_name, function_name)(*args)
            if inspect.isawaitable(produced):
                produced = asyncio.run(_await(produced))
            if not (inspect.isgenerator(produced) or inspect.isasyncgen(produced)):
                send(result=to_json_value(produced), done=True)
                return
            for value in _values_of(produced, cancelled):
                send(result=to_json_value(value), done=False)
        except BaseException as error:  # noqa: BLE001 - the error is the stream's last message
            send(error=error_payload(error)["message"], done=True)
            return
        if cancelled.is_set():
            send(done=True, cancelled=True)
        else:
            send(done=True)

    # --- helpers ------------------------------------------------------------
    def _call(self, message: dict) -> Dict[str, Any]:
        """Run the call of `message`; {"result": value} or {"error": payload}."""
        try:
            module_name, function_name, args = call_target(message)
            function = resolve_function(self._store, module_name, function_name)
            return {"result": invoke(function, args)}
        except BaseException as error:  # noqa: BLE001 - user code may raise anything, sys.exit() included
            return {"error": error_payload(error)}


def _key(request_id: object) -> object:
    # Request ids are texts; anything unhashable is keyed by its text form.
    try:
        hash(request_id)
        return request_id
    except TypeError:
        return repr(request_id)


def _values_of(produced: Any, cancelled: threading.Event) -> Iterator[Any]:
    """The values of a generator or asynchronous generator until it ends or the stream is cancelled."""
    if inspect.isgenerator(produced):
        try:
            for value in produced:
                if cancelled.is_set():
                    return
                yield value
        finally:
            produced.close()
        return
    loop = asyncio.new_event_loop()
    try:
        while not cancelled.is_set():
            try:
                value = loop.run_until_complete(produced.__anext__())
            except StopAsyncIteration:
                return
            yield value
    finally:
        loop.run_until_complete(produced.aclose())
        loop.close()
