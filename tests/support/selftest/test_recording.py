"""Recording and waiting shared by the fake peers, and the other two fakes."""

from __future__ import annotations

import asyncio

import pytest

from support import FakeIde, FakeKernel, ScriptServer


def run(scenario):
    return asyncio.run(scenario())


def test_wait_for_returns_messages_received_before_the_wait_and_after_it():
    async def scenario():
        async with ScriptServer() as server:
            async with FakeIde(server.base_url) as ide:
                broker = await server.accept()
                assert broker.path == "/ws/ide/main_ide"
                await broker.send({"type": "ping"})
                await broker.send({"type": "workbook_list", "workbooks": ["a"]})
                await ide.wait_for("workbook_list")
                # Both are already recorded now; waiting again finds them at once.
                assert (await ide.wait_for("ping")) == {"type": "ping"}
                waiter = asyncio.ensure_future(ide.wait_for("workbook_list", lambda m: m["workbooks"] == ["b"]))
                await broker.send({"type": "workbook_list", "workbooks": ["b"]})
                assert (await waiter)["workbooks"] == ["b"]
                assert [m["type"] for m in ide.received] == ["ping", "workbook_list", "workbook_list"]
                assert (await ide.next_message())["type"] == "ping"

    run(scenario)


def test_waits_fail_with_the_received_types_on_time_out_and_on_close():
    async def scenario():
        async with ScriptServer() as server:
            async with FakeIde(server.base_url) as ide:
                broker = await server.accept()
                await broker.send({"type": "ping"})
                await ide.wait_for("ping")
                with pytest.raises(AssertionError, match=r"gave up.*\['ping'\]"):
                    await ide.wait_for("never_sent", timeout=0.2)
                await broker.close()
                await ide.wait_closed()
                # Nothing can arrive on a closed connection: the failure comes without waiting out the time-out.
                with pytest.raises(AssertionError, match="connection closed"):
                    await ide.wait_for("never_sent", timeout=3600)

    run(scenario)


def test_request_waits_for_the_reply_that_carries_its_id():
    async def scenario():
        async with ScriptServer() as server:
            async with FakeIde(server.base_url) as ide:
                broker = await server.accept()
                pending = asyncio.ensure_future(ide.request({"type": "get_settings"}, "settings_response"))
                asked = await broker.wait_for("get_settings")
                await broker.send({"type": "settings_response", "request_id": "other"})
                await broker.send({"type": "settings_response", "request_id": asked["request_id"], "settings": {}})
                assert (await pending)["settings"] == {}

    run(scenario)


@pytest.mark.parametrize(
    "settings, expected_type, expected",
    [
        ({"result": lambda args: sum(args)}, "execution_result", {"result": 5, "logs": ""}),
        ({"result": [1, 2], "logs": "printed\n"}, "execution_result", {"result": [1, 2], "logs": "printed\n"}),
        ({"error": {"message": "boom"}}, "execution_error", {"error": {"message": "boom"}}),
    ],
)
def test_fake_kernel_answers_function_calls_as_scripted(settings, expected_type, expected):
    async def scenario():
        async with ScriptServer() as server:
            async with FakeKernel(server.base_url, "wb1") as kernel:
                broker = await server.accept()
                assert broker.path == "/ws/kernel/wb1"
                kernel.answer_calls(**settings)
                await broker.send({"type": "custom_function_call", "module_name": "m", "function_name": "f",
                                   "args": [2, 3], "request_id": "c-1", "workbook_id": "wb1"})
                reply = await broker.wait_for(expected_type)
                assert reply["request_id"] == "c-1"
                assert {key: reply[key] for key in expected} == expected
                assert kernel.answer_errors == []

    run(scenario)


def test_fake_kernel_stays_silent_for_a_silenced_function_only():
    async def scenario():
        async with ScriptServer() as server:
            async with FakeKernel(server.base_url, "wb1") as kernel:
                broker = await server.accept()
                kernel.answer_calls("hang", silent=True)
                for name in ("hang", "ok"):
                    await broker.send({"type": "custom_function_call", "function_name": name, "request_id": name})
                await broker.wait_for("execution_result")
                assert [m["request_id"] for m in broker.received] == ["ok"]

    run(scenario)
