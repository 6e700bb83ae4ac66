"""The C++ coroutine bridge behaves as a native coroutine does, side by side with `async def`."""

from __future__ import annotations

import asyncio
import collections.abc
import gc
import sys
import threading
import types
import warnings

import pytest

try:
    import _bridge_probe as probe
except ImportError as error:  # a missing probe fails these tests; it is never skipped
    raise ImportError("the test-only module _bridge_probe was not found (see tests/bridge/conftest.py): "
                      "build it with scripts/dev-build, or name its folder in VEXOLT_TEST_MODULES") from error


# --- reference implementations in plain Python -------------------------------

async def py_await_value(awaitable):
    return await awaitable


class ScriptedAwaitable:
    """An awaitable whose iterator yields the given values and records what it is sent."""

    def __init__(self, yields, result):
        self.yields = list(yields)
        self.result = result
        self.received = []

    def __await__(self):
        for value in self.yields:
            self.received.append((yield value))
        return self.result


def drive(coro, sends):
    """Steps a coroutine by hand: returns (yielded values, return value)."""
    yielded = [coro.send(None)]
    try:
        for value in sends:
            yielded.append(coro.send(value))
    except StopIteration as stop:
        return yielded, stop.value
    raise AssertionError("coroutine did not finish")


@pytest.mark.parametrize("make", [py_await_value, probe.await_value], ids=["async def", "C++"])
def test_delegation_matches_yield_from(make):
    inner = ScriptedAwaitable(["a", "b", "c"], result=("done", 1))
    yielded, result = drive(make(inner), ["x", "y", "z"])
    assert yielded == ["a", "b", "c"]
    assert inner.received == ["x", "y", "z"]
    # A tuple result comes back whole (not unpacked into StopIteration's args).
    assert result == ("done", 1)


@pytest.mark.parametrize("make", [py_await_value, probe.await_value], ids=["async def", "C++"])
def test_throw_is_delegated_to_the_inner_iterator(make):
    caught = []

    class Catching:
        def __await__(self):
            try:
                yield "waiting"
            except KeyError as error:
                caught.append(error)
                return "recovered"

    coro = make(Catching())
    assert coro.send(None) == "waiting"
    with pytest.raises(StopIteration) as stop:
        coro.throw(KeyError("k"))
    assert stop.value.value == "recovered"
    assert caught and caught[0].args == ("k",)


@pytest.mark.parametrize("make", [py_await_value, probe.await_value], ids=["async def", "C++"])
def test_protocol_errors_match_native_coroutines(make):
    with pytest.raises(TypeError, match="can't send non-None value to a just-started coroutine"):
        coro = make(ScriptedAwaitable(["x"], None))
        try:
            coro.send(1)
        finally:
            coro.close()
    finished = make(ScriptedAwaitable([], 5))
    with pytest.raises(StopIteration):
        finished.send(None)
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        finished.send(None)
    # Throwing into a coroutine that never started raises at once and finishes it.
    unstarted = make(ScriptedAwaitable(["x"], 1))
    with pytest.raises(ValueError):
        unstarted.throw(ValueError("early"))
    with pytest.raises(RuntimeError):
        unstarted.send(None)


def test_is_a_registered_coroutine_accepted_by_asyncio():
    coro = probe.noop()
    try:
        assert isinstance(coro, collections.abc.Coroutine)
        assert asyncio.iscoroutine(coro)
        assert hasattr(coro, "__await__") and coro.__name__ == "noop"
    finally:
        coro.close()

    async def scenario():
        task = asyncio.create_task(probe.await_value(asyncio.sleep(0, result=1)))
        gathered = await asyncio.gather(probe.noop(), probe.chain(3), task)
        waited = await asyncio.wait_for(probe.await_value(asyncio.sleep(0.01, result="w")), 5)
        return gathered, waited

    assert asyncio.run(scenario()) == ([None, 3, 1], "w")


def test_run_coroutine_threadsafe_and_cross_thread_completion():
    loop = asyncio.new_event_loop()
    thread = threading.Thread(target=loop.run_forever, daemon=True)
    thread.start()
    try:
        future = asyncio.run_coroutine_threadsafe(probe.await_value(asyncio.sleep(0.01, result=9)), loop)
        assert future.result(10) == 9
    finally:
        loop.call_soon_threadsafe(loop.stop)
        thread.join(10)
        loop.close()


def test_python_exceptions_cross_unchanged_with_their_traceback():
    async def failing():
        await asyncio.sleep(0)
        raise KeyError("key", 2)

    async def scenario():
        caught = await probe.catch_exception(failing())
        with pytest.raises(KeyError) as raised:
            await probe.raise_through_child(failing())
        return caught, raised.value

    caught, raised = asyncio.run(scenario())
    for error in (caught, raised):
        assert type(error) is KeyError and error.args == ("key", 2)
        frames = []
        tb = error.__traceback__
        while tb is not None:
            frames.append(tb.tb_frame.f_code.co_name)
            tb = tb.tb_next
        assert "failing" in frames


def test_cpp_errors_reach_python_as_the_python_exception():
    with pytest.raises(TypeError, match="^bad argument$"):
        asyncio.run(probe.raise_type_error("bad argument"))


def test_cancellation_unwinds_the_cpp_frames():
    log = []

    async def scenario():
        task = asyncio.create_task(probe.traced_await(asyncio.sleep(60), log))
        await asyncio.sleep(0.01)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(scenario())
    assert log == ["inner frame unwound", "outer frame unwound"]


def test_close_of_a_suspended_coroutine_runs_the_cpp_clean_up_and_closes_the_inner_first():
    log = []
    closed = []

    class Closable:
        def __await__(self):
            try:
                yield "suspended"
            finally:
                closed.append(list(log))

    coro = probe.traced_await(Closable(), log)
    assert coro.send(None) == "suspended"
    coro.close()
    # The inner iterator was closed before the C++ frames unwound.
    assert closed == [[]]
    assert log == ["inner frame unwound", "outer frame unwound"]


def test_a_collected_suspended_coroutine_runs_its_clean_up():
    log = []

    def start():
        coro = probe.traced_await(ScriptedAwaitable(["x"], None), log)
        coro.send(None)

    start()
    gc.collect()
    assert log == ["inner frame unwound", "outer frame unwound"]


def test_never_awaited_warns_like_python():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        probe.noop()
        gc.collect()
    assert any("coroutine 'noop' was never awaited" in str(w.message) for w in caught)


def test_long_chains_of_cpp_awaits_use_no_stack():
    assert asyncio.run(probe.chain(1_000_000)) == 1_000_000
    assert asyncio.run(probe.chain_then_await(100_000, asyncio.sleep(0, result="leaf"))) == "leaf"


def test_spawned_tasks_are_held_until_they_finish():
    async def scenario():
        done = asyncio.Event()

        async def work():
            await asyncio.sleep(0.01)
            done.set()

        probe.spawn_detached(work())
        gc.collect()
        assert probe.held_task_count() >= 1
        await asyncio.wait_for(done.wait(), 10)
        for _ in range(100):
            if probe.held_task_count() == 0:
                break
            await asyncio.sleep(0.01)
        return probe.held_task_count()

    assert asyncio.run(scenario()) == 0


def _rss_bytes():
    import psutil

    return psutil.Process().memory_info().rss


def test_hundred_thousand_coroutines_leave_memory_flat():
    async def run_batch(count):
        for start in range(0, count, 1000):
            await asyncio.gather(*(probe.await_value(asyncio.sleep(0, result=i)) for i in range(1000)))

    asyncio.run(run_batch(20_000))
    gc.collect()
    before = _rss_bytes()
    asyncio.run(run_batch(100_000))
    gc.collect()
    grown = _rss_bytes() - before
    assert grown < 8 * 1024 * 1024, "memory grew by %d bytes" % grown
    live = [o for o in gc.get_objects() if type(o).__name__ == "coroutine" and type(o).__module__ == probe.__name__]
    assert live == []


def test_eager_start_runs_to_the_first_suspension_and_hands_over_to_a_task():
    async def scenario():
        loop = asyncio.get_running_loop()
        future = loop.create_future()
        reported = []
        loop.set_exception_handler(lambda _loop, context: reported.append(context))

        finished = probe.start_task_eagerly(probe.chain(5))
        task = probe.start_task_eagerly(probe.await_value(future))
        bare_yield = probe.start_task_eagerly(probe.await_value(asyncio.sleep(0, result="after yield")))
        failing = probe.start_task_eagerly(probe.raise_type_error("eager failure"))
        assert isinstance(task, asyncio.Task) and not task.done()
        loop.call_soon(future.set_result, "resumed")
        return finished, failing, await task, await bare_yield, reported

    finished, failing, result, after_yield, reported = asyncio.run(scenario())
    assert finished is None and failing is None
    assert (result, after_yield) == ("resumed", "after yield")
    assert [type(c["exception"]) for c in reported] == [TypeError]
    assert reported[0]["message"] == "Task exception was never retrieved"
