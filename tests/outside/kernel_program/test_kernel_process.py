"""The kernel program end to end: a real child process talking to a test WebSocket server."""

from __future__ import annotations

import asyncio
import os
import signal
import socket
import subprocess
import sys
import textwrap

import pytest

from support import ScriptServer
from support.waiting import wait_until

from .harness import KERNEL_TIMEOUT, PYTHON_DIR, KernelProcess, chunk_pieces, join_chunks, kernel_session


def run(scenario):
    return asyncio.run(scenario())


def code(text: str) -> str:
    return textwrap.dedent(text).lstrip()


CALC = code(
    """
    def add(a, b):
        return a + b

    def fail(text):
        raise ValueError("bad input: " + text)
    """
)


def test_connects_without_query_parameters_and_answers_a_function_call(tmp_path):
    async def scenario():
        async with kernel_session(tmp_path, "wb-7", connection_args='{"platform": "win32", "name": "Book1"}') as kernel:
            assert kernel.connection.path == "/ws/kernel/wb-7"
            await kernel.send({"type": "ping"})
            await kernel.load("calc", CALC)
            reply = await kernel.call("calc", "add", [2, 3])
            assert reply["type"] == "execution_result"
            assert (reply["result"], reply["success"], reply["logs"], reply["workbook_id"]) == (5, True, "", "wb-7")

    run(scenario)


@pytest.mark.parametrize(
    "module_name, function_name, args, error_type, message_part",
    [
        ("calc", "fail", ["x"], "ValueError", "bad input: x"),
        ("missing", "f", [], "ModuleNotFoundError", "missing"),
        ("calc", "nothing", [], "AttributeError", "nothing"),
        ("calc", "add", [1], "TypeError", "argument"),
        ("calc", "", [], "CallError", "missing function_name"),
        ("calc", "add", {"a": 1}, "CallError", "args must be a list"),
    ],
)
def test_failed_call_is_answered_with_execution_error(tmp_path, module_name, function_name, args, error_type, message_part):
    async def scenario():
        async with kernel_session(tmp_path) as kernel:
            await kernel.load("calc", CALC)
            reply = await kernel.call(module_name, function_name, args)
            assert reply["type"] == "execution_error"
            assert reply["success"] is False
            assert reply["error"]["type"] == error_type
            assert message_part in reply["error"]["message"]

    run(scenario)


def test_error_traceback_shows_the_workbook_source_line_and_no_kernel_frames(tmp_path):
    async def scenario():
        async with kernel_session(tmp_path) as kernel:
            await kernel.load("calc", CALC)
            traceback_text = (await kernel.call("calc", "fail", ["x"]))["error"]["traceback"]
            assert 'raise ValueError("bad input: " + text)' in traceback_text
            assert "<workbook>/calc.py" in traceback_text
            assert "python_server" not in traceback_text

    run(scenario)


def test_resent_module_replaces_the_code_also_inside_modules_that_import_it(tmp_path):
    async def scenario():
        async with kernel_session(tmp_path) as kernel:
            await kernel.load("helper", "VALUE = 1\n")
            await kernel.load("main", code(
                """
                import helper

                def value():
                    return helper.VALUE
                """
            ))
            assert (await kernel.call("main", "value"))["result"] == 1
            await kernel.load("helper", "VALUE = 2\n")
            assert (await kernel.call("main", "value"))["result"] == 2

    run(scenario)


def test_dotted_module_names_import_as_packages_and_submodules(tmp_path):
    async def scenario():
        async with kernel_session(tmp_path) as kernel:
            await kernel.load("tools.text", "def shout(s):\n    return s.upper()\n")
            await kernel.load("tools.numbers", "from tools.text import shout\n\nclass Maths:\n    @staticmethod\n    def twice(x):\n        return [x * 2, shout('ok')]\n")
            assert (await kernel.call("tools.text", "shout", ["hi"]))["result"] == "HI"
            assert (await kernel.call("tools.numbers", "Maths.twice", [4]))["result"] == [8, "OK"]

    run(scenario)


def test_deleted_module_can_no_longer_be_called(tmp_path):
    async def scenario():
        async with kernel_session(tmp_path) as kernel:
            await kernel.load("calc", CALC)
            assert (await kernel.call("calc", "add", [1, 1]))["result"] == 2
            await kernel.send({"type": "delete_module", "workbook_id": "wb1", "module_name": "calc"})
            reply = await kernel.call("calc", "add", [1, 1])
            assert reply["error"]["type"] == "ModuleNotFoundError"

    run(scenario)


def test_printed_output_is_forwarded_as_stdout_and_returned_in_logs(tmp_path):
    async def scenario():
        async with kernel_session(tmp_path) as kernel:
            await kernel.load("talk", code(
                """
                import sys

                def chatty(n):
                    for i in range(n):
                        print("line", i)
                    print("no line end", end="")
                    sys.stderr.write("warned\\n")
                    return n
                """
            ))
            request_id = await kernel.start_call("talk", "chatty", [50])
            reply = await kernel.reply_to(request_id)
            expected = "".join("line %d\n" % i for i in range(50)) + "no line end"
            assert reply["logs"] == expected
            # The call's output is sent before its result, tagged with the call.
            stdout = [m for m in kernel.connection.received if m.get("type") == "stdout"]
            assert "".join(m["content"] for m in stdout) == expected
            assert all((m["request_id"], m["source"], m["workbook_id"]) == (request_id, "addin", "wb1") for m in stdout)
            stderr = await kernel.wait_for("stderr")
            assert stderr["content"] == "warned\n"

    run(scenario)


def test_slow_call_does_not_hold_up_other_messages(tmp_path):
    async def scenario():
        async with kernel_session(tmp_path) as kernel:
            await kernel.load("gate", code(
                """
                import threading
                opened = threading.Event()

                def wait():
                    return "released" if opened.wait(60) else "timed out"

                def release():
                    opened.set()
                    return "ok"
                """
            ))
            waiting = await kernel.start_call("gate", "wait")
            released = await kernel.start_call("gate", "release")
            assert (await kernel.reply_to(released))["result"] == "ok"
            assert (await kernel.reply_to(waiting))["result"] == "released"

    run(scenario)


def test_event_execution_is_answered_with_event_execution_result(tmp_path):
    async def scenario():
        async with kernel_session(tmp_path) as kernel:
            await kernel.load("events", "def on_change(address):\n    print('changed', address)\n    return address\n")
            request_id = await kernel.start_call("events", "on_change", ["A1"], message_type="event_execution",
                                                 object_name="Sheet1", event_type="onChanged", object_type="Worksheet")
            reply = await kernel.reply_to(request_id, types=("event_execution_result",))
            assert (reply["success"], reply["result"], reply["logs"]) == (True, "A1", "changed A1\n")
            assert (reply["object_name"], reply["event_type"], reply["object_type"]) == ("Sheet1", "onChanged", "Worksheet")

    run(scenario)


def test_ide_run_reports_its_result_and_output_tagged_for_the_ide(tmp_path):
    async def scenario():
        async with kernel_session(tmp_path) as kernel:
            await kernel.load("script", "def main():\n    print('working')\n    return {'rows': 3}\n")
            await kernel.send({"type": "run_module", "workbook_id": "wb1", "module_name": "script", "function_name": "main"})
            result = await kernel.wait_for("execution_result")
            assert (result["success"], result["function_name"], result["source"], result["result"]) == (True, "main", "ide", {"rows": 3})
            output = await kernel.wait_for("result_output")
            assert (output["content"], output["source"]) == ("{'rows': 3}", "ide")
            assert (await kernel.wait_for("stdout"))["source"] == "ide"

    run(scenario)


def test_streaming_function_sends_values_until_done_and_stops_on_cancel(tmp_path):
    async def scenario():
        async with kernel_session(tmp_path) as kernel:
            await kernel.load("streams", code(
                """
                import time

                def count(n):
                    yield from range(n)

                def forever():
                    i = 0
                    while True:
                        yield i
                        i += 1
                        time.sleep(0.01)
                """
            ))
            finite = await kernel.start_call("streams", "count", [3], message_type="execute_streaming_function")
            done = await kernel.wait_for("streaming_function_result", lambda m: m["request_id"] == finite and m["done"])
            values = [m["result"] for m in kernel.connection.received
                      if m.get("type") == "streaming_function_result" and m["request_id"] == finite and not m["done"]]
            assert values == [0, 1, 2] and "error" not in done

            endless = await kernel.start_call("streams", "forever", [], message_type="execute_streaming_function")
            await kernel.wait_for("streaming_function_result", lambda m: m["request_id"] == endless)
            await kernel.send({"type": "cancel_streaming_function", "request_id": endless})
            end = await kernel.wait_for("streaming_function_result", lambda m: m["request_id"] == endless and m["done"])
            assert end.get("cancelled") is True

    run(scenario)


def test_search_paths_make_folders_importable_and_unloading_drops_their_modules(tmp_path):
    first, second = tmp_path / "v1", tmp_path / "v2"
    for folder, version in ((first, 1), (second, 2)):
        folder.mkdir()
        (folder / "extlib.py").write_text("VERSION = %d\n" % version)

    async def scenario():
        async with kernel_session(tmp_path) as kernel:
            await kernel.load("uses", "def version():\n    import extlib\n    return extlib.VERSION\n")
            await kernel.send({"type": "set_python_paths", "old_paths": [], "new_paths": [str(first)]})
            assert (await kernel.call("uses", "version"))["result"] == 1
            await kernel.send({"type": "unload_and_clear_paths", "paths": [str(first)]})
            assert (await kernel.call("uses", "version"))["error"]["type"] == "ModuleNotFoundError"
            await kernel.send({"type": "set_package_paths", "old_paths": [str(first)], "new_paths": [str(second)]})
            assert (await kernel.call("uses", "version"))["result"] == 2

    run(scenario)


def test_bad_and_unknown_messages_are_ignored(tmp_path):
    async def scenario():
        async with kernel_session(tmp_path) as kernel:
            for frame in ["not json", "[1, 2]", '"text"', '{"type": 5}', '{"no": "type"}']:
                await kernel.connection.send_raw(frame)
            for message in [
                {"type": "set_hover_mode", "enabled": True},
                {"type": "com_event_config_update", "workbook_id": "wb1", "com_config": {}, "request_id": "x"},
                {"type": "brand_new_type"},
                {"type": "update_module", "module_name": "bad", "code": None},
                {"type": "set_python_paths", "old_paths": "nope", "new_paths": [3, None]},
                {"type": "chunk", "chunk_id": "x", "chunk_index": 5, "total_chunks": 2, "data": "{"},
            ]:
                await kernel.send(message)
            await kernel.load("calc", CALC)
            assert (await kernel.call("calc", "add", [20, 22]))["result"] == 42
            assert [m for m in kernel.connection.received if m.get("type") != "execution_result"] == []

    run(scenario)


def test_large_messages_travel_in_chunks_both_ways(tmp_path):
    big_code = "DATA = %r\n\ndef size():\n    return len(DATA)\n\ndef echo():\n    return DATA\n" % ("x" * 200_000)

    async def scenario():
        async with kernel_session(tmp_path) as kernel:
            update = {"type": "update_module", "workbook_id": "wb1", "module_name": "big", "code": big_code}
            for piece in reversed(chunk_pieces(update, 65536)):
                await kernel.send(piece)
            assert (await kernel.call("big", "size"))["result"] == 200_000
            request_id = await kernel.start_call("big", "echo")
            await kernel.wait_for("chunk", lambda m: m["chunk_index"] == m["total_chunks"] - 1)
            reply = join_chunks(kernel.connection.received)
            assert (reply["type"], reply["request_id"], reply["result"]) == ("execution_result", request_id, "x" * 200_000)
            assert all(len(m["data"]) <= 65536 for m in kernel.connection.received if m.get("type") == "chunk")

    run(scenario)


def test_exits_cleanly_when_the_connection_closes(tmp_path):
    async def scenario():
        async with kernel_session(tmp_path) as kernel:
            await kernel.connection.close()
            assert await kernel.process.wait_exit() == 0

    run(scenario)


@pytest.mark.skipif(sys.platform == "win32", reason="POSIX termination signal")
def test_exits_cleanly_on_sigterm_even_during_a_running_call(tmp_path):
    async def scenario():
        async with kernel_session(tmp_path) as kernel:
            await kernel.load("hang", "import threading\n\ndef forever():\n    threading.Event().wait()\n")
            await kernel.start_call("hang", "forever")
            await kernel.load("calc", CALC)
            # The kernel has taken every message before this answer, the hanging call included.
            assert (await kernel.call("calc", "add", [1, 2]))["result"] == 3
            kernel.process.process.send_signal(signal.SIGTERM)
            assert await kernel.process.wait_exit() == 0
            await kernel.connection.wait_closed()

    run(scenario)


def test_keeps_trying_to_connect_until_the_broker_listens(tmp_path):
    async def scenario():
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        process = KernelProcess(tmp_path, "late", port)
        try:
            # Wait until the kernel has tried (and been refused) at least once.
            await wait_until(lambda: "retrying" in process.stderr_text() or process.process.poll() is not None,
                             "the kernel's first refused try")
            async with ScriptServer(port) as server:
                connection = await server.accept()
                assert connection.path == "/ws/kernel/late"
        finally:
            process.stop()

    run(scenario)


@pytest.mark.parametrize(
    "argv, complaint",
    [
        ([], "expected a workbook id and a port"),
        (["wb1", "port"], "is not a decimal number"),
        (["wb1", "70000"], "outside 1..65535"),
    ],
)
def test_unusable_command_line_exits_with_a_usage_error(argv, complaint):
    env = dict(os.environ, PYTHONPATH=str(PYTHON_DIR))
    completed = subprocess.run(
        [sys.executable, "-m", "vexolt_master.python_server", *argv],
        env=env, capture_output=True, text=True, timeout=KERNEL_TIMEOUT,
    )
    assert completed.returncode == 2
    assert complaint in completed.stderr
    assert "Traceback" not in completed.stderr
