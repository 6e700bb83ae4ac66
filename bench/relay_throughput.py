"""Relay throughput and memory: messages per second that the broker relays from
an add-in to the workbook's kernel (pipelined), next to a minimal FastAPI relay
on the same uvicorn set-up, measured in one run; and the broker's resident
memory after 10,000 and after 1,000,000 relayed messages.

Run: python bench/relay_throughput.py [--messages N] [--memory-messages N]
"""

from __future__ import annotations

import argparse
import asyncio
import json
import time

import websockets

from servers import server

PAYLOAD = {"type": "execution_request", "request_id": "r", "code": "x = 1", "args": [1, 2, 3]}


async def relay(port: int, count: int, workbook: str = "bench", window: int = 0) -> float:
    """Sends `count` messages as the add-in and returns the seconds until the kernel got them all.

    With a window, at most that many messages are in flight at once (the
    memory measurement looks for leaks, not for queueing)."""
    base = "ws://127.0.0.1:%d/ws" % port
    async with websockets.connect("%s/kernel/%s" % (base, workbook), max_size=None) as kernel, \
            websockets.connect("%s/addin/%s" % (base, workbook), max_size=None) as addin:
        await kernel.recv()  # ping
        await addin.recv()
        text = json.dumps(PAYLOAD)

        received = asyncio.Condition()
        got = 0

        async def receive_all():
            nonlocal got
            while got < count:
                message = json.loads(await kernel.recv())
                if message.get("type") == "execution_request":
                    async with received:
                        got += 1
                        received.notify_all()

        receiver = asyncio.ensure_future(receive_all())
        start = time.perf_counter()
        for sent in range(count):
            if window and sent - got >= window:
                async with received:
                    await received.wait_for(lambda: sent - got < window)
            await addin.send(text)
        await asyncio.wait_for(receiver, 600)
        return time.perf_counter() - start


def measure(kind: str, count: int):
    with server(kind) as (port, process):
        asyncio.run(relay(port, min(count, 2000)))  # warm-up
        cpu_before = sum(process.cpu_times()[:2])
        seconds = asyncio.run(relay(port, count))
        cpu = sum(process.cpu_times()[:2]) - cpu_before
        return count / seconds, cpu / count * 1e6


def memory(count: int):
    with server("broker") as (port, process):
        asyncio.run(relay(port, 10_000, window=1000))
        early = process.memory_info().rss
        asyncio.run(relay(port, count, window=1000))
        late = process.memory_info().rss
        return early, late


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--messages", type=int, default=50_000)
    parser.add_argument("--memory-messages", type=int, default=1_000_000)
    args = parser.parse_args()

    base_rate, base_cpu = measure("baseline", args.messages)
    rate, cpu = measure("broker", args.messages)
    print("relay throughput (%d pipelined messages, add-in -> kernel)" % args.messages)
    print("  %-22s %12s %16s" % ("", "messages/s", "server CPU us/msg"))
    print("  %-22s %12.0f %16.1f" % ("minimal FastAPI relay", base_rate, base_cpu))
    print("  %-22s %12.0f %16.1f" % ("broker", rate, cpu))
    print("  ratio broker/baseline: %.2f (goal >= 0.9)" % (rate / base_rate))

    if args.memory_messages:
        early, late = memory(args.memory_messages)
        print("broker resident memory: %.1f MiB after 10,000 messages, %.1f MiB after %d more (%+.1f%%)"
              % (early / 2**20, late / 2**20, args.memory_messages, (late - early) / early * 100))


if __name__ == "__main__":
    main()
