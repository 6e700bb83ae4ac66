"""Every call is answered within the broker's limits: printed output is cut to its last part with a note,
and a result too large for one message is answered with the call's error saying so."""

from __future__ import annotations

import asyncio
import re
import textwrap

import pytest

from vexolt_master.python_server import executor
from vexolt_master.python_server.executor import bounded_logs
from vexolt_master.python_server.kernel import configure_limits

from support import FakeAddin
from support.calls import call, wait_results
from support.peers import connected_in_order
from support.waiting import wait_until

from .harness import kernel_session

# The limits the kernels of these tests start with: small, so a few hundred kilobytes pass them.
LOG_LIMIT = 5000
MESSAGE_LIMIT = 100_000
LIMITS_ENV = {"VEXOLT_KERNEL_MAX_LOG_CHARS": str(LOG_LIMIT), "VEXOLT_KERNEL_MAX_MESSAGE_CHARS": str(MESSAGE_LIMIT)}

CODE = textwrap.dedent(
    """
    def chatty(lines, width):
        for i in range(lines):
            print("%05d " % i + "x" * width)
        return lines

    def huge(size):
        return "y" * size

    def huge_values(size):
        yield 1
        yield "y" * size
        yield 3
    """
)


def printed_by_chatty(lines: int, width: int) -> str:
    return "".join("%05d " % i + "x" * width + "\n" for i in range(lines))


def kept_logs(printed: str) -> str:
    """What the logs of `printed` are under LOG_LIMIT: the note, then the last LOG_LIMIT characters."""
    left_out = len(printed) - LOG_LIMIT
    return "[... %d earlier characters of output left out ...]\n" % left_out + printed[left_out:]


def assert_too_large_message(message: str) -> None:
    match = re.fullmatch(r"the result is too large to send: its message would have (\d+) characters of JSON text, "
                         r"more than the limit of (\d+)", message)
    assert match, message
    assert int(match.group(1)) > 2 * MESSAGE_LIMIT and int(match.group(2)) == MESSAGE_LIMIT


@pytest.mark.parametrize(
    "limit, printed, logs",
    [
        (10, "", ""),
        (10, "short\n", "short\n"),
        (10, "0123456789", "0123456789"),
        (10, "0123456789A", "[... 1 earlier characters of output left out ...]\n123456789A"),
        (4, "line 1\nline 2\n", "[... 10 earlier characters of output left out ...]\ne 2\n"),
        (0, "abc", "[... 3 earlier characters of output left out ...]\n"),
    ],
)
def test_logs_keep_the_last_characters_after_a_note_of_what_was_left_out(monkeypatch, limit, printed, logs):
    monkeypatch.setattr(executor, "MAX_LOG_CHARS", limit)
    assert bounded_logs(printed) == logs


def test_limits_come_from_the_environment_and_unusable_values_are_ignored(monkeypatch):
    monkeypatch.setattr(executor, "MAX_LOG_CHARS", 1)
    monkeypatch.setattr(executor, "MAX_MESSAGE_CHARS", 2)
    configure_limits({"VEXOLT_KERNEL_MAX_LOG_CHARS": " 42 ", "VEXOLT_KERNEL_MAX_MESSAGE_CHARS": "-5"})
    assert (executor.MAX_LOG_CHARS, executor.MAX_MESSAGE_CHARS) == (42, 2)
    configure_limits({"VEXOLT_KERNEL_MAX_LOG_CHARS": "1e3", "VEXOLT_KERNEL_MAX_MESSAGE_CHARS": "700"})
    assert (executor.MAX_LOG_CHARS, executor.MAX_MESSAGE_CHARS) == (42, 700)


# Each kind of call whose reply carries logs: its message type, extra keys, and the types of its reply
# when the call succeeds and when it fails.
ANSWERED_KINDS = {
    "function call": ("custom_function_call", {}, "execution_result", "execution_error"),
    "event call": ("event_execution", {"object_name": "Sheet1", "event_type": "onChanged", "object_type": "Worksheet"},
                   "event_execution_result", "event_execution_result"),
    "module run": ("run_module", {}, "execution_result", "execution_result"),
}


@pytest.mark.parametrize("kind", list(ANSWERED_KINDS))
def test_long_output_is_cut_and_a_result_too_large_is_answered_with_the_calls_error(tmp_path, kind):
    message_type, extra, result_type, error_type = ANSWERED_KINDS[kind]

    async def scenario():
        async with kernel_session(tmp_path, env=LIMITS_ENV) as kernel:
            await kernel.load("talk", CODE)
            chatty = await kernel.start_call("talk", "chatty", [40, 200], message_type=message_type, **extra)
            huge = await kernel.start_call("talk", "huge", [3 * MESSAGE_LIMIT], message_type=message_type, **extra)
            types = (result_type, error_type)
            return await kernel.reply_to(chatty, types), await kernel.reply_to(huge, types)

    chatty, huge = asyncio.run(scenario())
    assert (chatty["type"], chatty["success"], chatty["result"]) == (result_type, True, 40)
    assert chatty["logs"] == kept_logs(printed_by_chatty(40, 200))
    assert (huge["type"], huge["success"], "result" in huge) == (error_type, False, False)
    assert huge["error"]["type"] == "ResultTooLargeError"
    assert_too_large_message(huge["error"]["message"])
    for key in extra:
        assert huge[key] == extra[key]


def test_stream_value_too_large_ends_the_stream_with_an_error(tmp_path):
    async def scenario():
        async with kernel_session(tmp_path, env=LIMITS_ENV) as kernel:
            await kernel.load("talk", CODE)
            stream = await kernel.start_call("talk", "huge_values", [3 * MESSAGE_LIMIT],
                                             message_type="execute_streaming_function")
            await kernel.wait_for("streaming_function_result", lambda m: m["request_id"] == stream and m["done"])
            return [m for m in kernel.connection.received if m.get("type") == "streaming_function_result"]

    first, last = asyncio.run(scenario())
    assert (first["result"], first["done"]) == (1, False)
    assert last["done"] is True and "result" not in last
    assert_too_large_message(last["error"])


@pytest.mark.usefixtures("quiet_connections")
def test_spreadsheet_gets_an_answer_for_output_and_results_past_the_brokers_limit(broker, workbook, kernels,
                                                                                  module_values, monkeypatch):
    # The broker takes no message longer than the kernel's lowered limit; both printed output and the
    # result would pass it.
    module_values(CHUNK_MAX_CHARS=MESSAGE_LIMIT)
    for name, value in LIMITS_ENV.items():
        monkeypatch.setenv(name, value)
    kernels.append(workbook)
    broker.call(broker.manager.save_module, workbook, "book_functions", CODE)

    async def scenario():
        async with connected_in_order(FakeAddin(broker.base_url, workbook)) as addin:
            await addin.send({"type": "spawn_kernel"})
            await wait_until(lambda: broker.call(broker.manager.get_connection, "kernel", workbook),
                             "the workbook's kernel to connect")
            requests = [call("book_functions", "chatty", args=[200, 1000]),
                        call("book_functions", "huge", args=[3 * MESSAGE_LIMIT])]
            for request in requests:
                await addin.send(request)
            results = await wait_results(addin, [request["request_id"] for request in requests])
            return [results[request["request_id"]] for request in requests]

    chatty, huge = asyncio.run(scenario())
    assert (chatty["type"], chatty["status"], chatty["result"]) == ("function_execution_result", "success", 200)
    assert chatty["logs"] == kept_logs(printed_by_chatty(200, 1000))
    assert (huge["type"], huge["status"]) == ("function_execution_result", "error")
    assert huge["error"]["type"] == "ResultTooLargeError"
    assert_too_large_message(huge["error"]["message"])
