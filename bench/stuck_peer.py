"""IDEs that read slowly or not at all: a kernel sends pushes (10,000 "stdout"
messages of 16 KiB by default) that the broker relays to every IDE. Five
runs, each against a broker of its own:

  1. one IDE that reads as fast as it can;
  2. the same, with a second IDE that never reads;
  3. the same two, with a third IDE reading at a modest pace (--pace, 3,000
     messages a second by default);
  4. no IDE at all, and
  5. only the IDE that never reads: these two for the memory it costs.

For each run: the broker's resident memory before, at its peak and after the
pushes; for each reading IDE, the pushes it got, whether they came in the
order sent (each push carries its number and the time it was sent), whether
it kept its connection, and the longest a push took to reach it; the drops
the broker logged, with their time and reason; and when the stuck IDE was no
longer listed by /connections (later than its drop: the broker answers that
request late while it is flooded).

The broker posts the kernel's outputs to the IDEs: nobody waits for them, so
an IDE does not slow the kernel down. It drops a peer when no send to it has
completed for SEND_TIMEOUT (30 s) while sends to it wait, or when the JSON
text posted to it and still queued passes MAX_PENDING_BYTES (64 MiB). A
queued push holds its JSON text and its message, so a stuck IDE makes the
broker hold at most about MAX_PENDING_BYTES of JSON text plus the messages
themselves (as many bytes again for pushes that are mostly content): for the
default 64 MiB and pushes of a few KiB or more, about 128 MiB (129 MiB with
the objects' headers; the allocator's overhead and the frames being read and
written come on top, a few MiB). The last lines compare the peak the stuck
IDE adds (run 5 against run 4) with that bound, and show what it adds beside
the fast reader (run 2 against run 1), which also holds whatever backlog that
reader has (posted to it as well): that varies between runs, most when the
cores are busy. An IDE reading slowly falls behind by what the kernel sends
faster than it reads; once that passes MAX_PENDING_BYTES it is dropped as
well.

The readers only pick each push's number and time out of its text (no JSON
parsing), so that the fast one keeps up with the broker. The slow reader and
the stuck IDE have small receive buffers (SO_RCVBUF), so that what they have
not read waits in the broker rather than in the system's buffers; each
reading IDE runs in a process of its own, as a real IDE does. With --busy,
as many CPU-burning processes as there are cores run for the whole
measurement.

Run: python stuck_peer.py [--pushes N] [--size N] [--pace N] [--busy]   (from
bench/, with the package importable: installed, or PYTHONPATH=../python after
scripts/dev-build).
"""

from __future__ import annotations

import argparse
import asyncio
import datetime
import json
import multiprocessing
import os
import socket
import sys
import tempfile
import threading
import time
import urllib.request

import websockets
from websockets.exceptions import ConnectionClosed

from servers import server

MAX_PENDING_BYTES = 64 * 2 ** 20  # the broker module's default
WAIT = 300.0  # seconds any wait of this script lasts at most
SMALL_RECEIVE_BUFFER = 16 * 1024  # SO_RCVBUF asked for the slow and the stuck IDE (the system doubles it)
MARK = "@@"  # brackets a push's number and sending time at the start of its content
MIB = 2 ** 20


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


def push_text(index: int, padding: str) -> str:
    """The kernel's push number `index`: its number and sending time (time.monotonic, the
    same clock in every process) open its content, `padding` fills it up."""
    stamp = "%s%08d %.6f%s" % (MARK, index, time.monotonic(), MARK)
    return '{"type": "stdout", "content": "%s%s"}' % (stamp, padding[len(stamp):])


def registered_ides(port: int) -> list:
    with urllib.request.urlopen("http://127.0.0.1:%d/connections" % port, timeout=30) as reply:
        return json.loads(reply.read())["ide"]


async def connect_ide(port: int, name: str, receive_buffer: int, **options):
    """An IDE's connection, through a socket with a small receive buffer when one is asked for."""
    url = "ws://127.0.0.1:%d/ws/ide/%s" % (port, name)
    sock = None
    if receive_buffer:
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)  # before connecting: window scale
        sock.setblocking(False)
        await asyncio.wait_for(asyncio.get_running_loop().sock_connect(sock, ("127.0.0.1", port)), WAIT)
    # Without compression, as the broker's own sends go: the pushes cross the wire whole.
    return await asyncio.wait_for(websockets.connect(url, sock=sock, max_size=None, compression=None,
                                                     ping_interval=None, **options), WAIT)


def read_pushes(port: int, name: str, pushes: int, pace: float, receive_buffer: int, ready, results) -> None:
    """A reading IDE, in a process of its own: takes the pushes (at `pace` a second at most,
    when given) and reports what it got."""

    async def run() -> dict:
        report = {"name": name, "received": 0, "in_order": True, "first_disorder": None, "closed": None,
                  "closed_at": None, "first_at": None, "last_at": None, "max_delay": 0.0, "error": None}
        # A slow reader lets the library buffer only a few frames, so that its backlog stays in the broker.
        reader = await connect_ide(port, name, receive_buffer, max_queue=4 if pace else 16)
        try:
            await asyncio.wait_for(reader.recv(), WAIT)  # ping: registered
            ready.set()
            expected = 0
            while report["received"] < pushes:
                frame = await asyncio.wait_for(reader.recv(), WAIT)
                at = frame.find(MARK, 0, 200)
                if at < 0:
                    continue  # not a push
                end = frame.index(MARK, at + len(MARK))
                index_text, sent_text = frame[at + len(MARK):end].split()
                now = time.monotonic()
                if report["first_at"] is None:
                    report["first_at"] = now
                report["last_at"] = now
                index = int(index_text)
                if index != expected and report["in_order"]:
                    report["in_order"] = False
                    report["first_disorder"] = (expected, index)
                expected = index + 1
                report["received"] += 1
                report["max_delay"] = max(report["max_delay"], now - float(sent_text))
                if pace:
                    ahead = report["first_at"] + report["received"] / pace - time.monotonic()
                    if ahead > 0.002:
                        await asyncio.sleep(ahead)
        except ConnectionClosed:
            report["closed_at"] = time.monotonic()
            received = reader.protocol.close_rcvd
            report["closed"] = (received.code, received.reason) if received is not None else (None, "no close frame")
        except Exception as error:  # reported by the parent
            report["error"] = repr(error)
        finally:
            reader.transport.abort()
        return report

    try:
        results.put(asyncio.run(run()))
    except Exception as error:
        results.put({"name": name, "error": repr(error)})


def burn() -> None:
    """Keeps one core busy until terminated."""
    while True:
        pass


def drops_logged(log_path: str, wall_start: float) -> list:
    """(seconds after `wall_start`, message) of each drop the broker logged."""
    drops = []
    with open(log_path, errors="replace") as log:
        for line in log:
            if "Dropping" not in line:
                continue
            try:
                stamp = datetime.datetime.strptime(line[:23], "%Y-%m-%d %H:%M:%S,%f").timestamp()
            except ValueError:
                stamp = None
            message = line[line.index("Dropping"):].strip()
            drops.append((None if stamp is None else stamp - wall_start, message))
    return drops


async def scenario(port: int, process, pushes: int, size: int, pace: float, ides: str) -> dict:
    """One run; `ides` names the IDEs connected: "fast", "stuck", "slow"."""
    context = multiprocessing.get_context("spawn")
    results = context.Queue()
    with_stuck_ide = "stuck" in ides
    readers = [reader for reader in (("fast", 0.0, 0), ("slow", pace, SMALL_RECEIVE_BUFFER)) if reader[0] in ides]
    processes = []
    loop = asyncio.get_running_loop()
    for name, reader_pace, buffer in readers:
        ready = context.Event()
        reader = context.Process(target=read_pushes, args=(port, name, pushes, reader_pace, buffer, ready, results),
                                 daemon=True)
        reader.start()
        processes.append(reader)
        if not await loop.run_in_executor(None, ready.wait, WAIT):
            raise RuntimeError("the %s IDE did not connect" % name)
    stuck = None
    if with_stuck_ide:
        stuck = await connect_ide(port, "stuck", SMALL_RECEIVE_BUFFER, max_queue=None)
        await asyncio.wait_for(stuck.recv(), WAIT)  # ping: registered
        stuck.transport.pause_reading()  # never reads again: the socket's buffers fill
    kernel = await websockets.connect("ws://127.0.0.1:%d/ws/kernel/stuck-bench" % port, max_size=None)
    await asyncio.wait_for(kernel.recv(), WAIT)

    padding = "x" * size
    before = process.memory_info().rss
    started, wall_start = time.monotonic(), time.time()
    unregistered_after = None

    async def watch_stuck() -> None:
        nonlocal unregistered_after
        while time.monotonic() - started < WAIT:
            if "stuck" not in await loop.run_in_executor(None, registered_ides, port):
                unregistered_after = time.monotonic() - started
                return
            await asyncio.sleep(0.05)

    with PeakMemory(process) as memory:
        watcher = asyncio.ensure_future(watch_stuck()) if with_stuck_ide else None
        for index in range(pushes):
            await asyncio.wait_for(kernel.send(push_text(index, padding)), WAIT)
        sent_after = time.monotonic() - started
        if watcher is not None:
            await watcher
        reports = {}
        for _ in readers:
            report = await loop.run_in_executor(None, results.get, True, WAIT)
            reports[report["name"]] = report
    after = process.memory_info().rss
    await kernel.close()
    if stuck is not None:
        stuck.transport.abort()
    for reader in processes:
        reader.join(WAIT)
        if reader.is_alive():
            reader.terminate()
            reader.join()
    for report in reports.values():
        for key in ("first_at", "last_at", "closed_at"):
            if report.get(key) is not None:
                report[key] -= started
    figures = {"before": before, "peak": memory.peak, "after": after, "readers": reports, "sent_after": sent_after,
               "wall_start": wall_start}
    if with_stuck_ide:
        figures["unregistered_after"] = unregistered_after
    return figures


def measure(pushes: int, size: int, pace: float, ides: str) -> dict:
    with tempfile.NamedTemporaryFile("w+", prefix="stuck-peer-broker-", suffix=".log") as log:
        with server("broker", stderr=log) as (port, process):
            figures = asyncio.run(scenario(port, process, pushes, size, pace, ides))
        figures["drops"] = drops_logged(log.name, figures.pop("wall_start"))
    return figures


def reader_line(run: str, report: dict, pushes: int) -> str:
    if report.get("error"):
        return "    %-10s %-6s failed: %s" % (run, report["name"], report["error"])
    if report["closed"] is None:
        connection = "kept"
    else:
        connection = "closed %s %r at %.2f s" % (report["closed"][0], report["closed"][1], report["closed_at"])
    order = "yes" if report["in_order"] else "NO (expected %d, got %d)" % report["first_disorder"]
    last = "%.2f" % report["last_at"] if report["last_at"] is not None else "-"
    return "    %-10s %-6s %6d/%-6d %-9s %-36s %9s %10.2f" % (
        run, report["name"], report["received"], pushes, order, connection, last, report["max_delay"])


def intact(report: dict, pushes: int) -> bool:
    return not report.get("error") and report["closed"] is None and report["in_order"] \
        and report["received"] == pushes


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--pushes", type=int, default=10_000)
    parser.add_argument("--size", type=int, default=16 * 1024, help="characters of each push's content")
    parser.add_argument("--pace", type=float, default=3000.0, help="messages a second the slow IDE reads")
    parser.add_argument("--busy", action="store_true", help="keep every core busy with CPU-burning processes")
    args = parser.parse_args()
    if args.size < 32:
        parser.error("--size must be at least 32 (the push's number and time take 30 characters)")

    burners = []
    if args.busy:
        context = multiprocessing.get_context("spawn")
        burners = [context.Process(target=burn, daemon=True) for _ in range(os.cpu_count() or 1)]
        for burner in burners:
            burner.start()
    try:
        runs = [(name, run, measure(args.pushes, args.size, args.pace, ides)) for name, run, ides in (
            ("one reading IDE", "1 fast", "fast"),
            ("+ one IDE that never reads", "2 +stuck", "fast stuck"),
            ("+ one reading %g/s" % args.pace, "3 +slow", "fast stuck slow"),
            ("no IDE", "4 none", ""),
            ("only the IDE that never reads", "5 stuck", "stuck"),
        )]
    finally:
        for burner in burners:
            burner.terminate()
        for burner in burners:
            burner.join()

    print("%d pushes of %d characters from a kernel to the IDEs (%d cores%s)" % (
        args.pushes, args.size, os.cpu_count() or 1,
        ", %d CPU-burning processes beside" % len(burners) if burners else ""))
    print("  %-30s %10s %17s %17s %11s" % ("run", "before MiB", "peak MiB", "after MiB", "kernel sent"))
    for name, _, figures in runs:
        print("  %-30s %10.1f %9.1f (%+6.1f) %9.1f (%+6.1f) %9.2f s" % (
            name, figures["before"] / MIB, figures["peak"] / MIB, (figures["peak"] - figures["before"]) / MIB,
            figures["after"] / MIB, (figures["after"] - figures["before"]) / MIB, figures["sent_after"]))
    print("  readers (seconds from the first push):")
    print("    %-10s %-6s %13s %-9s %-36s %9s %10s" % ("run", "IDE", "got", "in order", "connection", "last at s",
                                                      "max delay s"))
    for _, run, figures in runs:
        for report in figures["readers"].values():
            print(reader_line(run, report, args.pushes))
    print("  drops the broker logged (seconds from the first push):")
    for _, run, figures in runs:
        for at, message in figures["drops"]:
            print("    %-10s %s %s" % (run, "?" if at is None else "%5.2f s" % at, message))
    for _, run, figures in runs:
        if "unregistered_after" not in figures:
            continue
        if figures["unregistered_after"] is None:
            print("  run %s: stuck IDE dropped: NO (still registered after %.0f s)" % (run, WAIT))
        else:
            print("  run %s: stuck IDE dropped: yes, no longer listed by /connections %.2f s after the first push"
                  % (run, figures["unregistered_after"]))
    every = all(intact(report, args.pushes) for _, _, figures in runs for report in figures["readers"].values())
    print("  every reading IDE kept its connection and got every push, in order: %s" % ("yes" if every else "NO"))

    def rise(figures: dict) -> int:
        return figures["peak"] - figures["before"]

    # What the broker holds for each queued push: its JSON text (a str) and its message, a dict of two str.
    text = push_text(0, "x" * args.size)
    message = json.loads(text)
    text_bytes = len(text.encode())
    held = sys.getsizeof(text) + sys.getsizeof(message) + sum(sys.getsizeof(value) for value in message.values())
    queued = MAX_PENDING_BYTES // text_bytes + 1  # the push that passes the limit is the last one queued
    bound = queued * held
    print("  bound on what a stuck IDE costs: MAX_PENDING_BYTES (%.0f MiB) of JSON text, %d pushes, each holding"
          " %d bytes of objects = %.1f MiB" % (MAX_PENDING_BYTES / MIB, queued, held, bound / MIB))
    alone = rise(runs[4][2]) - rise(runs[3][2])
    print("  peak it adds alone (run 5 against run 4): %+.1f MiB, %+.1f MiB against the bound (the allocator's"
          " overhead and the frames being read and written come on top)" % (alone / MIB, (alone - bound) / MIB))
    beside = rise(runs[1][2]) - rise(runs[0][2])
    print("  peak it adds beside the fast reader (run 2 against run 1, with that reader's own backlog): %+.1f MiB"
          % (beside / MIB))


if __name__ == "__main__":
    main()
