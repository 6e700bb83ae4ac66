"""The result batcher: per-workbook windows of COALESCE_DELAY, one result alone, several as one batch."""

from __future__ import annotations

import asyncio
import logging
import threading

import pytest

from support import FakeAddin
from support.ids import new_id
from support.log_watch import LogWatch, QUASTOR_LOGGER
from support.waiting import on_broker, wait_until


def result(workbook, n):
    return {"type": "function_execution_result", "request_id": "%s-%d" % (workbook, n), "status": "success",
            "result": n}


async def queue(broker, workbook, *results):
    """Queues results on the broker's loop, one after another without a wait between them."""

    async def add_all():
        for message in results:
            await broker.manager._result_batcher.add_result(workbook, message)

    await on_broker(broker, add_all())


def idle(broker, workbook):
    """True when the batcher holds nothing for the workbook: no queue and no scheduled flush."""

    def probe():
        batcher = broker.manager._result_batcher
        return workbook not in batcher._pending and workbook not in batcher._flush_tasks

    return broker.call(probe)


async def connected_addin(broker, workbook):
    addin = await FakeAddin(broker.base_url, workbook).connect()
    await addin.wait_for("ping")
    return addin


def test_one_result_in_a_window_is_sent_as_it_is(broker):
    workbook = new_id()
    message = result(workbook, 1)

    async def scenario():
        addin = await connected_addin(broker, workbook)
        await queue(broker, workbook, message)
        received = await addin.wait_for("function_execution_result")
        await wait_until(lambda: idle(broker, workbook), "the batcher to be idle")
        await addin.close()
        return received, addin.messages_of("batch_results")

    received, batches = asyncio.run(scenario())
    assert received == message
    assert batches == []


def test_several_results_in_a_window_go_as_one_batch_in_arrival_order(broker):
    workbook = new_id()
    results = [result(workbook, n) for n in range(5)]

    async def scenario():
        addin = await connected_addin(broker, workbook)
        await queue(broker, workbook, *results)
        batch = await addin.wait_for("batch_results")
        await addin.close()
        return batch, addin.messages_of("function_execution_result")

    batch, loose = asyncio.run(scenario())
    assert batch == {"type": "batch_results", "results": results}
    assert list(batch) == ["type", "results"]
    assert loose == []


def test_results_of_several_workbooks_go_to_their_own_addins(broker):
    first, second = new_id(), new_id()

    async def scenario():
        addins = [await connected_addin(broker, first), await connected_addin(broker, second)]

        async def interleaved():
            batcher = broker.manager._result_batcher
            await batcher.add_result(first, result(first, 1))
            await batcher.add_result(second, result(second, 1))
            await batcher.add_result(first, result(first, 2))

        await on_broker(broker, interleaved())
        batch = await addins[0].wait_for("batch_results")
        single = await addins[1].wait_for("function_execution_result")
        for addin in addins:
            await addin.close()
        return batch, single, addins[1].messages_of("batch_results")

    batch, single, other_batches = asyncio.run(scenario())
    assert batch["results"] == [result(first, 1), result(first, 2)]
    assert single == result(second, 1)
    assert other_batches == []


def test_results_for_an_absent_addin_are_dropped_and_later_ones_still_flow(broker, caplog):
    workbook = new_id()

    async def scenario():
        await queue(broker, workbook, result(workbook, 1), result(workbook, 2))
        await wait_until(lambda: idle(broker, workbook), "the flush for the absent add-in")
        addin = await connected_addin(broker, workbook)
        await queue(broker, workbook, result(workbook, 3))
        received = await addin.wait_for("function_execution_result")
        await addin.close()
        return received, [m for m in addin.received if m.get("type") != "ping"]

    with caplog.at_level(logging.WARNING, logger=QUASTOR_LOGGER):
        received, everything = asyncio.run(scenario())
    assert received == result(workbook, 3)
    assert everything == [received]
    assert not any(workbook in m for m in LogWatch(caplog, None).lines())


class FailingSocket:
    """An add-in socket whose sends fail, as a connection broken under the broker would."""

    async def accept(self):
        pass

    async def send_json(self, message):
        raise ConnectionResetError("connection reset by peer")


@pytest.mark.parametrize("count, lost", [(1, "1 result"), (3, "3 results")])
def test_a_failed_send_is_logged_with_what_was_lost_and_the_next_result_goes_out(broker, caplog, count, lost):
    workbook = new_id()

    async def scenario():
        await on_broker(broker, broker.manager.connect("addin", workbook, FailingSocket()))
        await queue(broker, workbook, *[result(workbook, n) for n in range(count)])
        line = await LogWatch(caplog, None).wait_for("to add-in %s" % workbook)
        await wait_until(lambda: idle(broker, workbook), "the failed flush to end")
        # A new connection under the same workbook replaces the broken one.
        addin = await connected_addin(broker, workbook)
        await queue(broker, workbook, result(workbook, 99))
        received = await addin.wait_for("function_execution_result")
        await addin.close()
        return line, received

    with caplog.at_level(logging.ERROR, logger=QUASTOR_LOGGER):
        line, received = asyncio.run(scenario())
    assert line == ("[BusinessLayer] Failed to send %s to add-in %s; they are lost: connection reset by peer"
                    % (lost, workbook))
    record = next(r for r in caplog.records if r.getMessage() == line)
    assert record.levelno == logging.ERROR and record.exc_info is not None
    assert received == result(workbook, 99)


def test_a_result_whose_request_id_cannot_be_encoded_is_logged_and_the_others_still_go_out(broker, broker_log):
    workbook = new_id()
    good = [result(workbook, 0), result(workbook, 2)]
    # A lone surrogate cannot be encoded: neither this result nor any answer naming its call can be sent.
    unanswerable = dict(result(workbook, 1), request_id="\ud800")

    async def scenario():
        addin = await connected_addin(broker, workbook)
        await queue(broker, workbook, good[0], unanswerable, good[1])
        line = await broker_log.wait_for("cannot be answered", logging.ERROR)
        await addin.wait_for_count("function_execution_result", 2)
        await wait_until(lambda: idle(broker, workbook), "the batcher to be idle")
        await addin.close()
        return line, [m for m in addin.received if m.get("type") != "ping"]

    line, received = asyncio.run(scenario())
    assert received == good  # each one alone, in queuing order
    assert line == ("[BusinessLayer] The call with request_id \\ud800 cannot be answered: "
                    "not even its error result can be encoded")


class GatedSocket:
    """An add-in socket whose first send waits until the test opens the gate."""

    def __init__(self):
        self.sent = []
        self.first_send_started = None
        self.gate = None

    async def accept(self):
        self.first_send_started = asyncio.Event()
        self.gate = asyncio.Event()

    async def send_json(self, message):
        if not self.sent and not self.first_send_started.is_set():
            self.first_send_started.set()
            await self.gate.wait()
        self.sent.append(message)


def test_a_result_queued_while_a_batch_is_sent_goes_out_with_the_next_flush(broker):
    workbook = new_id()
    socket = GatedSocket()

    async def scenario():
        manager = broker.manager
        await manager.connect("addin", workbook, socket)
        try:
            await manager._result_batcher.add_result(workbook, result(workbook, 1))
            await asyncio.wait_for(socket.first_send_started.wait(), 20)
            # The first batch has been taken out and is being sent: this one starts a new window.
            await manager._result_batcher.add_result(workbook, result(workbook, 2))
            socket.gate.set()
            await wait_until(lambda: len(socket.sent) == 2, "both sends")
        finally:
            manager.disconnect("addin", workbook)

    broker.run(scenario())
    assert socket.sent == [result(workbook, 1), result(workbook, 2)]


def test_flush_all_sends_at_once_and_the_delay_is_read_from_the_class(broker, monkeypatch):
    workbook = new_id()
    # A window of an hour: only flush_all can send within this test.
    monkeypatch.setattr(broker.quastor.ResultBatcher, "COALESCE_DELAY", 3600.0)

    async def on_loop(step):
        return await on_broker(broker, step)

    async def queue_and_keep_task():
        batcher = broker.manager._result_batcher
        await batcher.add_result(workbook, result(workbook, 1))
        await batcher.add_result(workbook, result(workbook, 2))
        return batcher._flush_tasks[workbook]

    async def scenario():
        addin = await connected_addin(broker, workbook)
        nothing = await on_loop(broker.manager._result_batcher.flush_all())
        task = await on_loop(queue_and_keep_task())
        await on_loop(broker.manager._result_batcher.flush_all())
        batch = await addin.wait_for("batch_results")
        still_waiting = broker.call(lambda: not task.done())
        broker.call(task.cancel)
        await addin.close()
        return nothing, batch, still_waiting

    nothing, batch, still_waiting = asyncio.run(scenario())
    assert nothing is None
    assert batch["results"] == [result(workbook, 1), result(workbook, 2)]
    # The scheduled flush still sleeps its hour: the class value was read when it was scheduled.
    assert still_waiting
    assert idle(broker, workbook)


def test_the_manager_is_constructed_without_a_running_event_loop(broker):
    quastor = broker.quastor
    made = {}

    def construct():
        try:
            made["manager"] = quastor.ConnectionManager()
        except BaseException as error:  # reported below
            made["error"] = error

    # A thread of its own has no event loop at all.
    thread = threading.Thread(target=construct)
    thread.start()
    thread.join(30)
    assert "error" not in made, made.get("error")
    manager = made["manager"]
    batcher = manager._result_batcher
    assert type(batcher) is quastor.ResultBatcher
    assert batcher._manager is manager
    assert batcher._pending == {} and batcher._flush_tasks == {}
    assert quastor.ResultBatcher.COALESCE_DELAY == 0.005

    # The lock works on whatever loop first uses it.
    async def use():
        assert isinstance(batcher._lock, asyncio.Lock)
        await batcher.add_result("wb", {"type": "function_execution_result"})
        await batcher.flush_all()
        return dict(batcher._pending)

    assert asyncio.run(use()) == {}


@pytest.mark.parametrize(
    "workbook_id, message, text",
    [
        (1, {}, "add_result() argument 'workbook_id' must be str, not int"),
        (None, {}, "add_result() argument 'workbook_id' must be str, not None"),
        ("wb", [], "add_result() argument 'message' must be dict, not list"),
    ],
)
def test_add_result_refuses_arguments_of_the_wrong_type_before_queuing(broker, workbook_id, message, text):
    with pytest.raises(TypeError) as raised:
        broker.run(broker.manager._result_batcher.add_result(workbook_id, message))
    assert str(raised.value) == text
    assert broker.call(lambda: "wb" not in broker.manager._result_batcher._pending)
