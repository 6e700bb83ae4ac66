"""Round trips of `send_and_wait_response` through the IDE client, next to a
plain `websockets` client doing the same on one thread.

Run: python bench/tiven_roundtrip.py [--requests N] [--window W]
(after scripts/dev-build, with PYTHONPATH=python, or against an installed package).

Both clients talk to the same local echo server, which sends every frame
back unchanged, so a request's echo is its reply (same "request_id").
Through the client a round trip is: the caller's send is queued for the
worker thread, written by the worker loop, echoed, read and matched on the
worker thread, and the callback runs on the GUI thread (the main thread,
running Qt's event loop). The plain client sends and receives on one
asyncio thread with no GUI hop.

Two patterns, for each client:
- sequential: one request at a time; p50/p99 of the round trip and requests/s;
- pipelined: W requests in flight, each answer triggering the next; requests/s.
"""
from __future__ import annotations

import argparse
import asyncio
import json
import os
import statistics
import subprocess
import sys
import time
from typing import Callable, List

os.environ.setdefault("QT_QPA_PLATFORM", "offscreen")

import websockets  # noqa: E402
from PySide6.QtCore import QEventLoop, QTimer  # noqa: E402
from PySide6.QtWidgets import QApplication  # noqa: E402

RESULT_TIMEOUT = 120.0


# ----- the echo server, in a process of its own --------------------------------------------
# A separate process keeps the server off both clients' GIL: what is measured
# is the clients' own threads.


async def _echo(socket, *_path) -> None:
    try:
        async for frame in socket:
            await socket.send(frame)
    except websockets.exceptions.ConnectionClosed:
        pass


async def _serve_forever() -> None:
    async with websockets.serve(_echo, "127.0.0.1", 0, max_size=None) as server:
        print(server.sockets[0].getsockname()[1], flush=True)
        await asyncio.Future()


class EchoServer:
    def __init__(self) -> None:
        self.process = subprocess.Popen(
            [sys.executable, os.path.abspath(__file__), "--serve"], stdout=subprocess.PIPE, text=True
        )
        self.port = int(self.process.stdout.readline())

    def close(self) -> None:
        self.process.terminate()
        self.process.wait(RESULT_TIMEOUT)


# ----- a window that only takes the client's notifications -----------------------------------


class _StatusBar:
    def showMessage(self, text: str, timeout: int = 0) -> None:  # noqa: N802 - Qt's name
        pass


class QuietWindow:
    def __init__(self) -> None:
        self._status = _StatusBar()

    def log_to_console(self, text, color=None, level=None) -> None:
        pass

    def statusBar(self) -> _StatusBar:  # noqa: N802 - Qt's name
        return self._status


class QtRun:
    """Runs Qt's event loop, as the IDE's GUI thread does, until `finish()` is
    called (from a callback) or the time-out passes."""

    def __init__(self, timeout: float = RESULT_TIMEOUT) -> None:
        self.timeout = timeout
        self.finished = False
        self._loop = QEventLoop()

    def finish(self) -> None:
        self.finished = True
        self._loop.quit()

    def run(self) -> None:
        if not self.finished:
            QTimer.singleShot(int(self.timeout * 1000), self._loop.quit)
            self._loop.exec()
        if not self.finished:
            raise RuntimeError("benchmark step did not finish within %.0f s" % self.timeout)


def run_qt_until(done: Callable[[], bool], timeout: float = RESULT_TIMEOUT) -> None:
    """Polls `done` every 10 ms while Qt's loop runs (for set-up steps only)."""
    deadline = time.monotonic() + timeout
    while not done():
        if time.monotonic() > deadline:
            raise RuntimeError("benchmark step did not finish within %.0f s" % timeout)
        loop = QEventLoop()
        QTimer.singleShot(10, loop.quit)
        loop.exec()


# ----- the IDE client ---------------------------------------------------------------------------


def request(number: int) -> dict:
    return {"type": "bench_request", "request_id": "r%d" % number, "payload": {"n": number, "text": "x" * 64}}


def client_sequential(client, count: int) -> List[float]:
    times: List[float] = []
    state = {"sent_at": 0.0, "n": 0}
    qt = QtRun()

    def answered(reply: dict) -> None:
        times.append(time.perf_counter() - state["sent_at"])
        state["n"] += 1
        if state["n"] < count:
            send_next()
        else:
            qt.finish()

    def send_next() -> None:
        state["sent_at"] = time.perf_counter()
        client.send_and_wait_response(request(state["n"]), answered)

    send_next()
    qt.run()
    return times


def client_pipelined(client, count: int, window: int) -> float:
    state = {"sent": 0, "answered": 0}
    qt = QtRun()

    def answered(reply: dict) -> None:
        state["answered"] += 1
        if state["sent"] < count:
            send_one()
        elif state["answered"] >= count:
            qt.finish()

    def send_one() -> None:
        client.send_and_wait_response(request(state["sent"]), answered)
        state["sent"] += 1

    started = time.perf_counter()
    for _ in range(min(window, count)):
        send_one()
    qt.run()
    return time.perf_counter() - started


def bench_client(port: int, count: int, window: int):
    from vexolt_master.ide.gui.tiven import Tiven

    client = Tiven(QuietWindow(), "127.0.0.1", port)
    client.start()
    try:
        run_qt_until(lambda: client.connected)
        client_sequential(client, min(200, count))  # warm-up
        times = client_sequential(client, count)
        elapsed = client_pipelined(client, count, window)
    finally:
        client.stop()
    return times, elapsed


# ----- the plain websockets client ------------------------------------------------------------


async def plain_sequential(socket, count: int) -> List[float]:
    times = []
    for n in range(count):
        started = time.perf_counter()
        await socket.send(json.dumps(request(n)))
        reply = json.loads(await socket.recv())
        assert reply["request_id"] == "r%d" % n
        times.append(time.perf_counter() - started)
    return times


async def plain_pipelined(socket, count: int, window: int) -> float:
    started = time.perf_counter()
    sent = 0
    for _ in range(min(window, count)):
        await socket.send(json.dumps(request(sent)))
        sent += 1
    for _ in range(count):
        json.loads(await socket.recv())
        if sent < count:
            await socket.send(json.dumps(request(sent)))
            sent += 1
    return time.perf_counter() - started


async def bench_plain_async(port: int, count: int, window: int):
    async with websockets.connect("ws://127.0.0.1:%d/ws/ide/main_ide" % port, max_size=None) as socket:
        await plain_sequential(socket, min(200, count))  # warm-up
        times = await plain_sequential(socket, count)
        elapsed = await plain_pipelined(socket, count, window)
    return times, elapsed


# ----- report ---------------------------------------------------------------------------------------


def percentile(values: List[float], fraction: float) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(fraction * (len(ordered) - 1))))]


def report(name: str, times: List[float], pipelined_seconds: float, count: int) -> None:
    print(
        "%-34s %10.0f %10.0f %10.1f %10.1f"
        % (
            name,
            len(times) / sum(times),
            count / pipelined_seconds,
            percentile(times, 0.50) * 1e6,
            percentile(times, 0.99) * 1e6,
        )
    )


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--requests", type=int, default=5000, help="requests per pattern (default 5000)")
    parser.add_argument("--window", type=int, default=32, help="requests in flight when pipelined (default 32)")
    parser.add_argument("--serve", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.serve:
        asyncio.run(_serve_forever())
        return 0

    app = QApplication.instance() or QApplication(sys.argv[:1])  # noqa: F841 - the GUI thread's loop
    server = EchoServer()
    try:
        client_times, client_elapsed = bench_client(server.port, args.requests, args.window)
        plain_times, plain_elapsed = asyncio.run(bench_plain_async(server.port, args.requests, args.window))
    finally:
        server.close()

    print("%d requests per pattern, %d in flight when pipelined, Python %s, websockets %s"
          % (args.requests, args.window, sys.version.split()[0], websockets.__version__))
    print("%-34s %10s %10s %10s %10s" % ("", "seq req/s", "pipe req/s", "p50 us", "p99 us"))
    report("Tiven (worker thread, GUI callback)", client_times, client_elapsed, args.requests)
    report("plain websockets, one thread", plain_times, plain_elapsed, args.requests)
    print("median spread: %.1f us added by the worker hop and GUI-thread callback"
          % ((statistics.median(client_times) - statistics.median(plain_times)) * 1e6))
    return 0


if __name__ == "__main__":
    sys.exit(main())
