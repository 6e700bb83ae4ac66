"""Cost of an await through the C++ coroutine bridge, next to the same code as `async def`.

Run: python bench/bridge_await.py   (after scripts/dev-build, which builds the
test-only probe this drives). Prints nanoseconds per await for each case.
"""

from __future__ import annotations

import os
import sys
import time

# The probe is a test-only module: scripts/dev-build puts it in build/dev/test-modules
# (another folder can be named in VEXOLT_TEST_MODULES).
sys.path.insert(0, os.environ.get("VEXOLT_TEST_MODULES") or os.path.join(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "build", "dev", "test-modules"))

import _bridge_probe as probe  # noqa: E402

N = 1_000_000


class Ready:
    """An awaitable that completes without suspending."""

    __slots__ = ()

    def __await__(self):
        return None
        yield  # pragma: no cover - makes this a generator


async def py_chain(depth):
    if depth == 0:
        return 0
    return 1 + await py_chain(depth - 1)


async def py_await_cpp_style_many(count):
    total = 0
    for _ in range(count):
        total += await py_chain(1)
    return total


async def py_await_many(factory, count):
    done = 0
    for _ in range(count):
        await factory()
        done += 1
    return done


def run_to_completion(coro):
    try:
        coro.send(None)
    except StopIteration as stop:
        return stop.value
    raise RuntimeError("benchmark coroutine suspended")


def per_await_ns(make, count):
    best = float("inf")
    for _ in range(5):
        start = time.perf_counter_ns()
        run_to_completion(make(count))
        best = min(best, (time.perf_counter_ns() - start) / count)
    return best


def main():
    rows = [
        ("await of a coroutine that completes at once",
         per_await_ns(probe.await_cpp_many, N), per_await_ns(py_await_cpp_style_many, N)),
        ("await of a Python awaitable that completes at once",
         per_await_ns(lambda n: probe.await_many(Ready, n), N),
         per_await_ns(lambda n: py_await_many(Ready, n), N)),
    ]
    print("%-52s %12s %12s %8s" % ("case (best of 5, %d awaits)" % N, "C++ ns", "async def ns", "ratio"))
    for name, cpp, py in rows:
        print("%-52s %12.1f %12.1f %8.2f" % (name, cpp, py, cpp / py))


if __name__ == "__main__":
    main()
