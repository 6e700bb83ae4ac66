"""Time of the code sync before a function call, by how much of the workbook changed.

Prints, in one run, the time of a sync over 200 unchanged modules of 50 KB each
next to the time of a sync in which a single module changed, with the first
sync (everything sent) and a plain re-hash of all the code for comparison.

The kernel is a stand-in socket that serialises each message as the real one
does, so a sent module costs what it costs on the wire minus the network.

Run after `scripts/dev-build`:  PYTHONPATH=python python3 bench/code_sync.py
"""

from __future__ import annotations

import asyncio
import hashlib
import json
import logging
import statistics
import time

MODULES = 200
MODULE_SIZE = 50 * 1024
REPEATS = 30
WORKBOOK = "bench-workbook"


class KernelSocket:
    def __init__(self):
        self.sent = 0

    async def send_json(self, message):
        json.dumps(message)
        self.sent += 1


def module_source(number: int, revision: int = 0) -> str:
    header = "# module %d, revision %d\n" % (number, revision)
    line = "def f_%d(values, factor=2):\n    return [v * factor for v in values]\n" % number
    return header + line * ((MODULE_SIZE - len(header)) // len(line) + 1)


def median_ms(samples):
    return "%8.3f ms" % (statistics.median(samples) * 1000)


def main() -> None:
    from vexolt_master.business_layer import quastor

    quastor.logger.setLevel(logging.WARNING)  # one info line per sync would drown the figures
    manager = quastor.manager
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    socket = KernelSocket()
    manager.active_connections.setdefault("kernel", {})[WORKBOOK] = socket
    for number in range(MODULES):
        manager.save_module(WORKBOOK, "module_%d" % number, module_source(number))

    def timed_sync():
        start = time.perf_counter()
        loop.run_until_complete(quastor.full_code_sync(WORKBOOK))
        return time.perf_counter() - start

    first = timed_sync()
    assert socket.sent == MODULES

    unchanged = [timed_sync() for _ in range(REPEATS)]
    assert socket.sent == MODULES, "an unchanged module was sent again"

    one_changed = []
    for revision in range(1, REPEATS + 1):
        manager.save_module(WORKBOOK, "module_%d" % (revision % MODULES), module_source(revision % MODULES, revision))
        one_changed.append(timed_sync())
    assert socket.sent == MODULES + REPEATS, "a sync sent more than the changed module"

    codes = list(manager.list_modules(WORKBOOK).values())
    rehash = []
    for _ in range(REPEATS):
        start = time.perf_counter()
        for code in codes:
            hashlib.sha256(code.encode("utf-8")).hexdigest()
        rehash.append(time.perf_counter() - start)

    total_mb = sum(len(c) for c in codes) / 1e6
    print("workbook: %d modules, %.1f MB of code; median of %d runs" % (MODULES, total_mb, REPEATS))
    print("first sync, every module sent      %8.3f ms" % (first * 1000))
    print("sync, 200 unchanged modules        " + median_ms(unchanged))
    print("sync, 1 changed module             " + median_ms(one_changed))
    print("for comparison: re-hash all code   " + median_ms(rehash))


if __name__ == "__main__":
    main()
