"""Delay the result batcher adds: from the first result of a window to the send of its batch.

1,000 windows, one after another; each queues three results for one workbook
(the first starts the window) and ends when the batch reaches the add-in's
socket. The socket is an in-process stand-in that records when `send_json` is
called, so the figures hold the batcher's own delay and scheduling, not the
network. The coalescing delay is COALESCE_DELAY (0.005 s); anything above it is
the batcher's overhead plus the event loop's timer resolution.

Run: PYTHONPATH=python python3 bench/result_batcher_delay.py   (after scripts/dev-build,
or against an installed package).
"""

from __future__ import annotations

import asyncio
import statistics
import time

from vexolt_master.business_layer import quastor

WINDOWS = 1000
RESULTS_PER_WINDOW = 3
WORKBOOK = "bench-batcher-wb"


class RecordingSocket:
    """Stands in for the add-in's socket: records when each message is sent."""

    def __init__(self) -> None:
        self.sent = asyncio.Event()
        self.sent_at = 0.0
        self.results = 0

    async def accept(self) -> None:
        pass

    async def send_json(self, message: dict) -> None:
        self.sent_at = time.perf_counter()
        self.results = len(message["results"]) if message.get("type") == "batch_results" else 1
        self.sent.set()


async def run_windows() -> list:
    socket = RecordingSocket()
    await quastor.manager.connect("addin", WORKBOOK, socket)
    batcher = quastor.manager._result_batcher
    delays = []
    for window in range(WINDOWS):
        socket.sent.clear()
        started = time.perf_counter()
        for n in range(RESULTS_PER_WINDOW):
            await batcher.add_result(WORKBOOK, {"type": "function_execution_result", "window": window, "n": n})
        await socket.sent.wait()
        assert socket.results == RESULTS_PER_WINDOW
        delays.append(socket.sent_at - started)
    quastor.manager.disconnect("addin", WORKBOOK)
    return delays


async def bare_sleeps(delay: float) -> list:
    """The same wait as a bare asyncio.sleep, as the floor the event loop itself sets."""
    delays = []
    for _ in range(WINDOWS):
        started = time.perf_counter()
        await asyncio.sleep(delay)
        delays.append(time.perf_counter() - started)
    return delays


def percentile(values: list, fraction: float) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(fraction * (len(ordered) - 1))))]


def main() -> None:
    coalesce = quastor.ResultBatcher.COALESCE_DELAY
    delays = asyncio.run(run_windows())
    sleeps = asyncio.run(bare_sleeps(coalesce))
    print("%d windows of %d results; COALESCE_DELAY = %.1f ms" % (WINDOWS, RESULTS_PER_WINDOW, coalesce * 1e3))
    print("%-40s %10s %10s" % ("", "median ms", "p99 ms"))
    rows = (("first result -> send of its batch", delays), ("bare asyncio.sleep(COALESCE_DELAY)", sleeps))
    for name, values in rows:
        median, p99 = statistics.median(values), percentile(values, 0.99)
        print("%-40s %10.3f %10.3f" % (name, median * 1e3, p99 * 1e3))
        print("%-40s %10.3f %10.3f" % ("  beyond COALESCE_DELAY", (median - coalesce) * 1e3, (p99 - coalesce) * 1e3))


if __name__ == "__main__":
    main()
