"""Relays between the add-in, the kernel, the IDE and the inspection service, through the real host."""

from __future__ import annotations

import asyncio
import time

import pytest

from support import FakeAddin, FakeIde, FakeKernel, PeerClient
from support.ids import new_id
from support.peers import close_all, connect_all


class Inspector(PeerClient):
    client_type = "inspector"

    def __init__(self, base_url):
        super().__init__(base_url, "main")


def test_ping_is_answered_with_a_pong_carrying_the_time(broker):
    workbook = new_id()

    async def scenario():
        addin, = await connect_all(FakeAddin(broker.base_url, workbook))
        before = time.time()
        await addin.send({"type": "ping"})
        pong = await addin.wait_for("pong")
        await close_all(addin)
        return before, pong

    before, pong = asyncio.run(scenario())
    assert list(pong) == ["type", "timestamp"]
    assert isinstance(pong["timestamp"], float) and before - 1 <= pong["timestamp"] <= time.time() + 1


@pytest.mark.parametrize("message_type", ["execution_request", "excel_response", "sys_response"])
def test_addin_messages_reach_the_kernel_unchanged(broker, message_type):
    workbook = new_id()
    message = {"type": message_type, "request_id": "r1", "payload": {"nested": [1, 2.5, None, "é"]},
               "workbook_id": "not-read"}

    async def scenario():
        addin, kernel = await connect_all(FakeAddin(broker.base_url, workbook), FakeKernel(broker.base_url, workbook))
        await addin.send(message)
        relayed = await kernel.wait_for(message_type)
        await close_all(addin, kernel)
        return relayed

    assert asyncio.run(scenario()) == message


@pytest.mark.parametrize(
    "given, expected",
    [(None, "SENDER"), ("", "SENDER"), ("other-book", "other-book")],
)
def test_kernel_replies_for_the_ide_carry_the_workbook_id(broker, given, expected):
    workbook = new_id()
    message = {"type": "hover_response", "contents": "doc"}
    if given is not None:
        message["workbook_id"] = given

    async def scenario():
        kernel, ide = await connect_all(FakeKernel(broker.base_url, workbook), FakeIde(broker.base_url))
        await kernel.send(message)
        got = await ide.wait_for("hover_response", lambda m: m.get("contents") == "doc"
                                 and m["workbook_id"] in (workbook, "other-book"))
        await close_all(kernel, ide)
        return got

    got = asyncio.run(scenario())
    assert got["workbook_id"] == (workbook if expected == "SENDER" else expected)
    assert list(got)[:2] == ["type", "contents"]


@pytest.mark.parametrize("message_type", ["sys_request", "show_message_box", "set_enable_events"])
def test_kernel_requests_for_the_spreadsheet_reach_only_the_addin(broker, message_type):
    workbook = new_id()

    async def scenario():
        addin, kernel = await connect_all(FakeAddin(broker.base_url, workbook), FakeKernel(broker.base_url, workbook))
        await kernel.send({"type": message_type, "n": 1})
        got = await addin.wait_for(message_type)
        await close_all(addin, kernel)
        return got

    assert asyncio.run(scenario()) == {"type": message_type, "n": 1}


def test_function_at_position_without_inspector_answers_every_ide(broker):
    async def scenario():
        first, second = await connect_all(FakeIde(broker.base_url, "ide_one"), FakeIde(broker.base_url, "ide_two"))
        await first.send({"type": "get_function_at_position", "line": 3})
        answers = [await ide.wait_for("function_at_position_result") for ide in (first, second)]
        await close_all(first, second)
        return answers

    for answer in asyncio.run(scenario()):
        assert answer == {"type": "function_at_position_result", "request_id": None, "function_name": None,
                          "error": "Inspector service not available"}


def test_inspector_relay_both_ways(broker):
    async def scenario():
        inspector, ide = await connect_all(Inspector(broker.base_url), FakeIde(broker.base_url))
        request = {"type": "get_function_at_position", "request_id": "q1", "code": "def f(): pass", "line": 1}
        await ide.send(request)
        relayed = await inspector.wait_for("get_function_at_position")
        result = {"type": "function_at_position_result", "request_id": "q1", "function_name": "f"}
        await inspector.send(result)
        answer = await ide.wait_for("function_at_position_result", lambda m: m.get("request_id") == "q1")
        await close_all(inspector, ide)
        return request, relayed, result, answer

    request, relayed, result, answer = asyncio.run(scenario())
    assert relayed == request
    assert answer == result
