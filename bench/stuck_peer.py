"""A peer that stops reading: a kernel sends pushes (10,000 "stdout" messages
of 16 KiB by default) that the broker relays to every IDE, once with one IDE
that reads, once with a second IDE that never reads. For each run: the
broker's resident memory before, at its peak and after the pushes, and the
pushes the reading IDE got; for the second, whether and when the stuck IDE was
dropped.

The broker drops a peer when more than MAX_PENDING_SENDS sends to it wait, or
when one has waited SEND_TIMEOUT seconds. Each waiting send holds its message
and its JSON text, so a stuck peer makes the broker hold at most about
MAX_PENDING_SENDS x (message + JSON text) more than the same pushes cost
without it: for 16 KiB pushes and the default 1,000 sends, about 31 MiB. The
last line compares the peaks of the two runs with that bound.

The reading IDE runs in a process of its own and only counts the pushes (no
JSON parsing), so that it keeps up with the broker; a reading peer that falls
more than MAX_PENDING_SENDS messages behind, beyond what its socket buffers
hold, is dropped like a stuck one.

Run: python bench/stuck_peer.py [--pushes N] [--size N]   (from bench/, with
the package importable: installed, or PYTHONPATH=../python after scripts/dev-build).
"""

from __future__ import annotations

import argparse
import asyncio
import json
import multiprocessing
import threading
import time
import urllib.request

import websockets

from servers import server

MAX_PENDING_SENDS = 1000  # the broker module's default
WAIT = 300.0  # seconds any wait of this script lasts at most


class PeakMemory:
    """Samples a process's resident memory every few milliseconds on a thread of its own."""

    def __init__(self, process) -> None:
        self.process = process
        self.peak = process.memory_info().rss
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._sample, daemon=True)

    def _sample(self) -> None:
        while not self._stop.wait(0.005):
            self.peak = max(self.peak, self.process.memory_info().rss)

    def __enter__(self) -> "PeakMemory":
        self._thread.start()
        return self

    def __exit__(self, *exc_info) -> None:
        self._stop.set()
        self._thread.join()


def registered_ides(port: int) -> list:
    with urllib.request.urlopen("http://127.0.0.1:%d/connections" % port, timeout=30) as reply:
        return json.loads(reply.read())["ide"]


def read_pushes(port: int, pushes: int, ready, results) -> None:
    """The reading IDE, in a process of its own as a real IDE is: counts the pushes it gets."""

    async def run() -> int:
        async with websockets.connect("ws://127.0.0.1:%d/ws/ide/reader" % port, max_size=None,
                                      compression=None) as reader:
            await reader.recv()  # ping: registered
            ready.set()
            received = 0
            while received < pushes:
                frame = await asyncio.wait_for(reader.recv(), WAIT)
                if frame.startswith('{"type":"stdout"'):  # the broker's own JSON text
                    received += 1
            return received

    try:
        results.put(asyncio.run(run()))
    except Exception as error:  # reported by the parent
        results.put(repr(error))


async def scenario(port: int, pushes: int, size: int, process, with_stuck_ide: bool) -> dict:
    context = multiprocessing.get_context("spawn")
    ready, results = context.Event(), context.Queue()
    reader = context.Process(target=read_pushes, args=(port, pushes, ready, results), daemon=True)
    reader.start()
    loop = asyncio.get_running_loop()
    if not await loop.run_in_executor(None, ready.wait, WAIT):
        raise RuntimeError("the reading IDE did not connect")
    base = "ws://127.0.0.1:%d/ws" % port
    stuck = None
    if with_stuck_ide:
        # Without compression, as the broker's own sends go: the pushes cross the wire whole.
        stuck = await websockets.connect(base + "/ide/stuck", max_size=None, compression=None)
        await stuck.recv()  # ping: registered
        stuck.transport.pause_reading()  # never reads again: the socket's buffers fill
    kernel = await websockets.connect(base + "/kernel/stuck-bench", max_size=None)
    await kernel.recv()

    before = process.memory_info().rss
    text = json.dumps({"type": "stdout", "content": "x" * size})
    dropped_after = None
    started = time.monotonic()
    with PeakMemory(process) as memory:
        for _ in range(pushes):
            await kernel.send(text)
        while with_stuck_ide and "stuck" in await loop.run_in_executor(None, registered_ides, port):
            if time.monotonic() - started > WAIT:
                break
            await asyncio.sleep(0.05)
        else:
            dropped_after = time.monotonic() - started
        received = await loop.run_in_executor(None, results.get, True, WAIT)
    after = process.memory_info().rss
    await kernel.close()
    if stuck is not None:
        stuck.transport.abort()
    reader.join(WAIT)
    return {"before": before, "peak": memory.peak, "after": after, "received": received,
            "dropped_after": dropped_after}


def measure(pushes: int, size: int, with_stuck_ide: bool) -> dict:
    with server("broker") as (port, process):
        return asyncio.run(scenario(port, pushes, size, process, with_stuck_ide))


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--pushes", type=int, default=10_000)
    parser.add_argument("--size", type=int, default=16 * 1024, help="characters of each push's content")
    args = parser.parse_args()

    reference = measure(args.pushes, args.size, False)
    stuck = measure(args.pushes, args.size, True)
    mib = 2 ** 20
    bound = MAX_PENDING_SENDS * 2 * args.size
    print("%d pushes of %d characters from a kernel to the IDEs" % (args.pushes, args.size))
    print("  %-34s %16s %16s %16s %12s" % ("", "before MiB", "peak MiB", "after MiB", "reader got"))
    for name, figures in (("one reading IDE", reference), ("+ one IDE that never reads", stuck)):
        print("  %-34s %16.1f %9.1f (%+5.1f) %9.1f (%+5.1f) %12s" % (
            name, figures["before"] / mib, figures["peak"] / mib, (figures["peak"] - figures["before"]) / mib,
            figures["after"] / mib, (figures["after"] - figures["before"]) / mib, figures["received"]))
    if stuck["dropped_after"] is None:
        print("  stuck IDE dropped: NO (still registered after %.0f s)" % WAIT)
    else:
        print("  stuck IDE dropped: yes, unregistered %.2f s after the first push" % stuck["dropped_after"])
    print("  reading IDE got every push: %s" % ("yes" if reference["received"] == stuck["received"] == args.pushes
                                                   else "NO"))
    extra = (stuck["peak"] - stuck["before"]) - (reference["peak"] - reference["before"])
    print("  peak the stuck IDE adds: %+.1f MiB; bound: MAX_PENDING_SENDS (%d) x (message + JSON text)"
          " = %.1f MiB: %s" % (extra / mib, MAX_PENDING_SENDS, bound / mib, "within" if extra <= bound else "BEYOND"))


if __name__ == "__main__":
    main()
