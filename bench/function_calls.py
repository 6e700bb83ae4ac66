"""Spreadsheet function calls end to end: an add-in sends "function_execution", a
fake kernel answers each "custom_function_call" at once, and the result comes
back to the add-in as "function_execution_result" (alone or in a
"batch_results"). Measured in one run next to a minimal FastAPI relay on the
same uvicorn set-up (bench/baseline_relay_app.py), which forwards the call to
the kernel and the kernel's answer to the add-in and does nothing else (no
checks, no code sync, no pending table, no batching); for the latency also
next to the same relay holding each answer COALESCE_DELAY seconds
(asyncio.sleep) before it forwards it, which shows what the wait itself costs
on the machine: the event loop's timer and waking idle processes.

- latency: p50 and p99 of one call at a time (goal: broker p50 within 1 ms of
  COALESCE_DELAY, which the broker waits on purpose before it sends results);
- recalculation burst: 10,000 calls sent at once by one add-in: every call
  answered exactly once, calls per second, messages the add-in received.

Run: python bench/function_calls.py [--calls N] [--burst N]   (from bench/, with
the package importable: installed, or PYTHONPATH=../python after scripts/dev-build).
"""

from __future__ import annotations

import argparse
import asyncio
import json
import statistics
import time
from collections import Counter

import websockets

from servers import server

COALESCE_DELAY = 0.005  # ResultBatcher.COALESCE_DELAY
ANSWERED_TYPES = ("custom_function_call", "function_execution")  # the broker's / the baseline's call


def call_text(request_id: str, n: int) -> str:
    return json.dumps({"type": "function_execution", "module_name": "calc", "function_name": "double",
                       "args": [n, "text", 1.5], "request_id": request_id})


async def fake_kernel(kernel) -> None:
    """Answers every call at once, with the request id it carries."""
    async for frame in kernel:
        message = json.loads(frame)
        if message.get("type") in ANSWERED_TYPES:
            args = message.get("args") or [0]
            await kernel.send(json.dumps({"type": "execution_result", "request_id": message["request_id"],
                                          "result": args[0] * 2, "logs": ""}))


def answered_ids(message: dict) -> list:
    """Request ids a message delivered to the add-in answers."""
    kind = message.get("type")
    if kind == "batch_results":
        return [result.get("request_id") for result in message.get("results", [])]
    if kind in ("function_execution_result", "execution_result"):
        return [message.get("request_id")]
    return []


class Workbook:
    """An add-in and its fake kernel connected to one server."""

    def __init__(self, port: int, workbook: str) -> None:
        self.base = "ws://127.0.0.1:%d/ws" % port
        self.workbook = workbook

    async def __aenter__(self) -> "Workbook":
        self.kernel = await websockets.connect("%s/kernel/%s" % (self.base, self.workbook), max_size=None)
        await self.kernel.recv()  # ping
        self.kernel_task = asyncio.ensure_future(fake_kernel(self.kernel))
        self.addin = await websockets.connect("%s/addin/%s" % (self.base, self.workbook), max_size=None)
        await self.addin.recv()
        return self

    async def __aexit__(self, *exc_info) -> None:
        await self.addin.close()
        await self.kernel.close()
        self.kernel_task.cancel()
        await asyncio.gather(self.kernel_task, return_exceptions=True)

    async def answers(self):
        """(request ids answered, True) per received message of the add-in."""
        while True:
            message = json.loads(await self.addin.recv())
            ids = answered_ids(message)
            if ids:
                yield ids


async def latencies(port: int, count: int, workbook: str) -> list:
    async with Workbook(port, workbook) as book:
        stream = book.answers()
        times = []
        for n in range(count):
            request_id = "lat-%d" % n
            started = time.perf_counter()
            await book.addin.send(call_text(request_id, n))
            while request_id not in await asyncio.wait_for(stream.__anext__(), 30):
                pass
            times.append(time.perf_counter() - started)
        return times


async def burst(port: int, count: int, workbook: str):
    """(seconds, answers per request id, messages received) for `count` calls sent at once."""
    async with Workbook(port, workbook) as book:
        texts = [call_text("burst-%d" % n, n) for n in range(count)]
        answered = Counter()
        messages = 0

        async def receive():
            nonlocal messages
            stream = book.answers()
            while sum(answered.values()) < count:
                ids = await stream.__anext__()
                messages += 1
                answered.update(ids)

        receiver = asyncio.ensure_future(receive())
        started = time.perf_counter()
        for text in texts:
            await book.addin.send(text)
        await asyncio.wait_for(receiver, 600)
        seconds = time.perf_counter() - started
        # Anything answered twice would arrive right behind: give it a moment to show.
        try:
            extra = await asyncio.wait_for(book.addin.recv(), 0.5)
            answered.update(answered_ids(json.loads(extra)))
        except asyncio.TimeoutError:
            pass
        return seconds, answered, messages


def percentile(values: list, fraction: float) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(fraction * (len(ordered) - 1))))]


def measure(kind: str, calls: int, burst_calls: int, *server_args: str) -> dict:
    with server(kind, *server_args) as (port, process):
        asyncio.run(latencies(port, min(calls, 200), "warm-up"))
        times = asyncio.run(latencies(port, calls, "latency"))
        if not burst_calls:
            return {"p50": statistics.median(times), "p99": percentile(times, 0.99)}
        cpu_before = sum(process.cpu_times()[:2])
        seconds, answered, messages = asyncio.run(burst(port, burst_calls, "burst"))
        cpu = sum(process.cpu_times()[:2]) - cpu_before
    expected = {"burst-%d" % n for n in range(burst_calls)}
    return {
        "p50": statistics.median(times), "p99": percentile(times, 0.99),
        "rate": burst_calls / seconds, "messages": messages,
        "cpu_us": cpu / burst_calls * 1e6,
        "exactly_once": set(answered) == expected and set(answered.values()) == {1},
        "missing": len(expected - set(answered)), "repeated": sum(1 for n in answered.values() if n > 1),
    }


def ratio(value: float, base: float) -> str:
    return "%.2f" % (value / base) if base else "-"


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--calls", type=int, default=2000, help="calls of the latency run, one at a time")
    parser.add_argument("--burst", type=int, default=10_000, help="calls of the burst, sent at once")
    args = parser.parse_args()

    base = measure("baseline", args.calls, args.burst)
    held = measure("baseline", args.calls, 0, str(COALESCE_DELAY))
    broker = measure("broker", args.calls, args.burst)

    print("function call latency (%d calls one at a time; add-in -> kernel -> add-in)" % args.calls)
    print("  %-34s %12s %12s %8s %14s %8s" % ("", "broker", "baseline", "ratio", "held baseline", "ratio"))
    for key, name in (("p50", "p50 ms"), ("p99", "p99 ms")):
        print("  %-34s %12.3f %12.3f %8s %14.3f %8s" % (
            name, broker[key] * 1e3, base[key] * 1e3, ratio(broker[key], base[key]),
            held[key] * 1e3, ratio(broker[key], held[key])))
    beyond = broker["p50"] - base["p50"] - COALESCE_DELAY
    print("  broker p50 beyond baseline p50 + COALESCE_DELAY (%.0f ms): %.3f ms (goal <= 1 ms)"
          % (COALESCE_DELAY * 1e3, beyond * 1e3))
    print("  of which the held baseline shows for the wait itself: %.3f ms; the broker's own: %.3f ms"
          % ((held["p50"] - base["p50"] - COALESCE_DELAY) * 1e3, (broker["p50"] - held["p50"]) * 1e3))

    print("recalculation burst (%d calls sent at once by one add-in)" % args.burst)
    print("  %-34s %12s %12s %8s" % ("", "broker", "baseline", "ratio"))
    print("  %-34s %12.0f %12.0f %8s" % ("calls/s", broker["rate"], base["rate"], ratio(broker["rate"], base["rate"])))
    print("  %-34s %12d %12d %8s" % ("messages to the add-in", broker["messages"], base["messages"],
                                     ratio(broker["messages"], base["messages"])))
    print("  %-34s %12.1f %12.1f %8s" % ("server CPU us/call", broker["cpu_us"], base["cpu_us"],
                                         ratio(broker["cpu_us"], base["cpu_us"])))
    for name, figures in (("broker", broker), ("baseline", base)):
        print("  %-8s every call answered exactly once: %s (missing %d, repeated %d)"
              % (name, "yes" if figures["exactly_once"] else "NO", figures["missing"], figures["repeated"]))


if __name__ == "__main__":
    main()
