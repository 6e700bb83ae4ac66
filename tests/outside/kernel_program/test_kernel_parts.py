"""The kernel's parts that need no connection: command line, chunks, paths, values, output, modules."""

from __future__ import annotations

import builtins
import datetime
import json
import os
import sys
from decimal import Decimal

import pytest

from vexolt_master.python_server.chunking import ChunkAssembler, encode_message
from vexolt_master.python_server.command_line import UsageError, parse_command_line
from vexolt_master.python_server.executor import error_payload
from vexolt_master.python_server.module_store import WorkbookModuleStore
from vexolt_master.python_server.search_paths import changed_search_path, modules_under
from vexolt_master.python_server.stdout_forwarder import ForwardingStream, running_call
from vexolt_master.python_server.values import to_json_value


@pytest.mark.parametrize(
    "argv, workbook_id, port, connection_args",
    [
        (["wb1", "8000", '{"platform": "win32", "name": "Book1"}'], "wb1", 8000, {"platform": "win32", "name": "Book1"}),
        (["wb1", "8000", "{}"], "wb1", 8000, {}),
        (["wb1", "8000"], "wb1", 8000, {}),
        # Connection arguments that are not a JSON object are dropped, not fatal.
        (["wb1", "8000", "{not json"], "wb1", 8000, {}),
        (["wb1", "8000", "[1, 2]"], "wb1", 8000, {}),
    ],
)
def test_command_line_gives_the_url_without_query_parameters(argv, workbook_id, port, connection_args):
    options = parse_command_line(argv)
    assert (options.workbook_id, options.port, options.connection_args) == (workbook_id, port, connection_args)
    assert options.url == "ws://127.0.0.1:%d/ws/kernel/%s" % (port, workbook_id)


@pytest.mark.parametrize("argv", [[], ["wb1"], ["wb1", "80x"], ["wb1", "0"], ["wb1", "65536"], [" ", "8000"], ["a?b", "8000"]])
def test_command_line_refuses_what_cannot_work(argv):
    with pytest.raises(UsageError):
        parse_command_line(argv)


def test_chunked_message_reassembles_from_pieces_in_any_order():
    message = {"type": "execution_result", "result": "é" * 100 + "x" * 300}
    frames = encode_message(message, chunk_size=64)
    pieces = [json.loads(frame) for frame in frames]
    assert len(pieces) > 2 and all(len(piece["data"]) <= 64 for piece in pieces)
    assembler = ChunkAssembler()
    results = [assembler.add(piece) for piece in reversed(pieces)]
    assert results[:-1] == [None] * (len(pieces) - 1)
    assert results[-1] == message


def test_small_message_is_sent_whole():
    assert encode_message({"type": "stdout", "content": "hi"}) == ['{"type": "stdout", "content": "hi"}']


@pytest.mark.parametrize(
    "piece",
    [
        {"type": "chunk", "chunk_index": 0, "total_chunks": 1, "data": "{}"},
        {"type": "chunk", "chunk_id": "a", "chunk_index": 1.0, "total_chunks": 2, "data": "{}"},
        {"type": "chunk", "chunk_id": "a", "chunk_index": 2, "total_chunks": 2, "data": "{}"},
        {"type": "chunk", "chunk_id": "a", "chunk_index": 0, "total_chunks": 10**9, "data": "{"},
        {"type": "chunk", "chunk_id": "a", "chunk_index": 0, "total_chunks": 1, "data": None},
        {"type": "chunk", "chunk_id": "a", "chunk_index": 0, "total_chunks": 1, "data": "not json"},
        {"type": "chunk", "chunk_id": "a", "chunk_index": 0, "total_chunks": 1, "data": "[1]"},
        {"type": "chunk", "chunk_id": "a", "chunk_index": 0, "total_chunks": 1, "data": '{"type": "chunk"}'},
    ],
)
def test_bad_pieces_give_nothing(piece):
    assert ChunkAssembler().add(piece) is None


def test_incomplete_messages_beyond_the_limit_drop_the_oldest():
    assembler = ChunkAssembler(max_open=2)
    for chunk_id in ("a", "b", "c"):
        assembler.add({"chunk_id": chunk_id, "chunk_index": 0, "total_chunks": 2, "data": '{"type"'})
    assert assembler.add({"chunk_id": "a", "chunk_index": 1, "total_chunks": 2, "data": ': "x"}'}) is None
    assert assembler.add({"chunk_id": "c", "chunk_index": 1, "total_chunks": 2, "data": ': "x"}'}) == {"type": "x"}


def test_search_path_change_puts_new_paths_first_and_drops_old_ones():
    here = os.path.abspath("lib")
    current = ["", "/usr/lib/python", here, "/old/site"]
    assert changed_search_path(current, ["/old/site"], ["/new/a", here + os.sep, "/new/a"]) == [
        "/new/a",
        here + os.sep,
        "",
        "/usr/lib/python",
    ]


def test_modules_under_finds_only_modules_inside_the_folders(tmp_path):
    class Module:
        def __init__(self, filename):
            self.__file__ = filename

    folder = str(tmp_path / "pkgs")
    modules = {
        "inside": Module(os.path.join(folder, "inside.py")),
        "deep": Module(os.path.join(folder, "a", "b", "__init__.py")),
        "sibling": Module(folder + "-other" + os.sep + "x.py"),
        "builtin": Module(None),
    }
    assert sorted(modules_under([folder], modules)) == ["deep", "inside"]


class Opaque:
    def __repr__(self):
        return "<opaque>"


class ArrayLike:
    def tolist(self):
        return [[1, 2], [3, 4]]


@pytest.mark.parametrize(
    "value, expected",
    [
        ((1, "a", None, True), [1, "a", None, True]),
        ({1: {2.5}}, {"1": [2.5]}),
        (float("nan"), None),
        (float("inf"), None),
        (datetime.date(2024, 2, 29), "2024-02-29"),
        (Decimal("1.5"), 1.5),
        (ArrayLike(), [[1, 2], [3, 4]]),
        (Opaque(), "<opaque>"),
    ],
)
def test_results_become_json_values(value, expected):
    assert to_json_value(value) == expected


def test_self_containing_result_ends_in_its_text_form():
    loop = []
    loop.append(loop)
    converted = to_json_value(loop)
    depth = 0
    while isinstance(converted, list):
        converted, depth = converted[0], depth + 1
    assert isinstance(converted, str) and depth > 10


class Sink:
    def __init__(self):
        self.text = ""

    def write(self, text):
        self.text += text

    def flush(self):
        pass


def test_forwarded_output_goes_out_line_by_line_tagged_with_its_call():
    sent = []
    original = Sink()
    stream = ForwardingStream(original, "stdout", sent.append, "wb1")
    stream.write("before\n")
    with running_call("addin", "r1") as call:
        stream.write("a")
        stream.write("b\nc")
        assert [m["content"] for m in sent] == ["before\n", "ab\n"]
    # The call's unfinished line goes out when the call ends.
    assert original.text == "before\nab\nc"
    assert sent[0] == {"type": "stdout", "content": "before\n", "workbook_id": "wb1"}
    assert sent[1:] == [
        {"type": "stdout", "content": "ab\n", "workbook_id": "wb1", "source": "addin", "request_id": "r1"},
        {"type": "stdout", "content": "c", "workbook_id": "wb1", "source": "addin", "request_id": "r1"},
    ]
    assert call.printed == "ab\nc"


def test_stream_forwarding_only_in_calls_ignores_output_outside_calls():
    sent = []
    stream = ForwardingStream(Sink(), "stderr", sent.append, "wb1", only_in_calls=True)
    stream.write("kernel log line\n")
    with running_call("ide", None):
        stream.write("user error\n")
    assert sent == [{"type": "stderr", "content": "user error\n", "workbook_id": "wb1", "source": "ide"}]


def test_output_written_while_sending_is_not_sent_again():
    sent = []

    def send_and_print(message):
        sent.append(message)
        stream.write("echo of " + message["content"])

    stream = ForwardingStream(Sink(), "stdout", send_and_print, "wb1")
    stream.write("once\n")
    assert [m["content"] for m in sent] == ["once\n"]


def test_failing_send_never_breaks_the_printing_code():
    def broken(message):
        raise RuntimeError("connection gone")

    stream = ForwardingStream(None, "stdout", broken, "wb1")
    assert stream.write("still fine\n") == len("still fine\n")


@pytest.fixture
def store():
    store = WorkbookModuleStore()
    store.install()
    yield store
    store.uninstall()


def test_store_serves_a_workbook_module_under_an_installed_package(store, tmp_path, monkeypatch):
    package = tmp_path / "realpkg"
    package.mkdir()
    (package / "__init__.py").write_text("ORIGIN = 'disk'\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    store.set_module("realpkg.addon", "from realpkg import ORIGIN\n\ndef origin():\n    return ORIGIN\n")
    try:
        assert store.import_module("realpkg.addon").origin() == "disk"
    finally:
        sys.modules.pop("realpkg", None)


def test_store_imports_fresh_code_after_every_change(store):
    store.set_module("wbmod_a", "X = 1\n")
    store.set_module("wbmod_b.c", "import wbmod_a\nY = wbmod_a.X\n")
    assert store.import_module("wbmod_b.c").Y == 1
    assert "wbmod_b" in sys.modules
    store.set_module("wbmod_a", "X = 2\n")
    assert store.import_module("wbmod_b.c").Y == 2
    assert store.delete_module("wbmod_b.c") is True
    assert store.delete_module("wbmod_b.c") is False
    with pytest.raises(ModuleNotFoundError):
        store.import_module("wbmod_b.c")


def test_change_while_a_module_is_being_imported_does_not_break_that_import(store, monkeypatch):
    # The module's own code changes the store and drops stale modules in the
    # middle of its import, as a call on another thread may do.
    monkeypatch.setattr(builtins, "wbmod_test_store", store, raising=False)
    store.set_module("wbmod_self", "wbmod_test_store.set_module('wbmod_other', 'Z = 1')\nwbmod_test_store.drop_stale_modules()\nVALUE = 1\n")
    assert store.import_module("wbmod_self").VALUE == 1
    assert store.import_module("wbmod_self").VALUE == 1


def test_error_payload_keeps_the_user_frames(store):
    store.set_module("wbmod_err", "def f():\n    return 1 / 0\n")
    try:
        store.import_module("wbmod_err").f()
    except ZeroDivisionError as error:
        payload = error_payload(error)
    assert payload["type"] == "ZeroDivisionError"
    assert payload["message"] == "division by zero"
    assert "return 1 / 0" in payload["traceback"]
