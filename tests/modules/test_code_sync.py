"""The code sync before function calls, against a fake kernel connected to the real host."""

from __future__ import annotations

import asyncio
import hashlib
import logging

import pytest

from support import peers
from support.waiting import WAIT, wait_until

pytestmark = pytest.mark.usefixtures("quiet_connections")

def sha(code):
    return hashlib.sha256(code.encode("utf-8")).hexdigest()


def updates(kernel):
    return [(m["module_name"], m["code"]) for m in kernel.messages_of("update_module")]


class Workbook:
    """One workbook's cache and sync, driven on the broker's loop."""

    def __init__(self, broker, on_broker, workbook_id):
        self.broker = broker
        self.manager = broker.manager
        self.on_broker = on_broker
        self.id = workbook_id

    def save(self, name, code):
        self.broker.call(self.manager.save_module, self.id, name, code)

    def delete_through_ide(self, name):
        """What the IDE's module deletion does to the cache and the sync hashes."""

        def delete():
            self.manager.delete_module(self.id, name)
            self.manager._synced_hashes.get(self.id, {}).pop(name, None)

        self.broker.call(delete)

    async def sync(self):
        await self.on_broker(self.broker.quastor.full_code_sync(self.id))

    async def mark(self, kernel, label):
        """A message after the sync's own, to see that the sync's sends came first."""
        await self.on_broker(self.manager.send_to_kernel(self.id, {"type": "marker", "label": label}))
        await kernel.wait_for("marker", lambda m: m["label"] == label)

    @property
    def hashes(self):
        return dict(self.manager._synced_hashes.get(self.id, {}))


@pytest.fixture
def book(broker, on_broker, workbook):
    return Workbook(broker, on_broker, workbook)


def test_first_sync_sends_changed_non_empty_modules_in_cache_order(broker, book, broker_log):
    for name, code in [("b", "B = 1"), ("empty", ""), ("a", "A = 1"), ("c", "C = 1")]:
        book.save(name, code)

    async def scenario():
        async with peers.kernel(broker, book.id) as kernel:
            await book.sync()
            await book.mark(kernel, "after")
            return kernel

    kernel = asyncio.run(scenario())
    sent = kernel.messages_of("update_module")
    assert [list(m) for m in sent] == [["type", "workbook_id", "module_name", "code"]] * 3
    assert all(m["workbook_id"] == book.id for m in sent)
    assert updates(kernel) == [("b", "B = 1"), ("a", "A = 1"), ("c", "C = 1")]
    assert [m["type"] for m in kernel.received if m["type"] != "ping"][-1] == "marker"
    assert [line for line in broker_log.lines() if line.startswith("[Full Sync]")] == [
        "[Full Sync] Synced module 'b' to kernel",
        "[Full Sync] Synced module 'a' to kernel",
        "[Full Sync] Synced module 'c' to kernel",
        "[Full Sync] Synced 3 module(s) to kernel for workbook: " + book.id,
    ]


def test_repeat_sends_only_what_changed_and_never_empty_code(broker, book, broker_log):
    book.save("a", "A = 1")
    book.save("b", "B = 1")
    book.save("empty", "")

    async def scenario():
        async with peers.kernel(broker, book.id) as kernel:
            await book.sync()
            await book.mark(kernel, "first")
            first = updates(kernel)
            await book.sync()
            await book.mark(kernel, "unchanged")
            unchanged = updates(kernel)[len(first):]
            book.save("b", "B = 2")
            await book.sync()
            await book.mark(kernel, "changed")
            changed = updates(kernel)[len(first) + len(unchanged):]
            return first, unchanged, changed, book.hashes

    first, unchanged, changed, hashes = asyncio.run(scenario())
    assert first == [("a", "A = 1"), ("b", "B = 1")]
    assert unchanged == []
    assert changed == [("b", "B = 2")]
    assert hashes == {"a": sha("A = 1"), "b": sha("B = 2")}
    infos = [line for line in broker_log.lines(logging.INFO) if "[Full Sync]" in line and book.id in line]
    assert infos == ["[Full Sync] Synced %d module(s) to kernel for workbook: %s" % (n, book.id) for n in (2, 1)]


def test_workbook_without_modules_gets_an_empty_hash_map_and_no_message(broker, book, broker_log):
    async def scenario():
        async with peers.kernel(broker, book.id) as kernel:
            await book.sync()
            await book.mark(kernel, "after")
            return kernel

    kernel = asyncio.run(scenario())
    assert updates(kernel) == []
    assert book.manager._synced_hashes[book.id] == {}
    assert [line for line in broker_log.lines() if "[Full Sync]" in line and book.id in line] == []


def test_module_deleted_and_created_again_is_sent_again(broker, book):
    book.save("m", "M = 1")

    async def scenario():
        async with peers.kernel(broker, book.id) as kernel:
            await book.sync()
            book.delete_through_ide("m")
            await book.sync()
            book.save("m", "M = 1")
            await book.sync()
            await book.mark(kernel, "after")
            return updates(kernel)

    assert asyncio.run(scenario()) == [("m", "M = 1"), ("m", "M = 1")]


def test_without_a_kernel_nothing_counts_as_delivered(broker, book, broker_log):
    book.save("m", "M = 1")

    async def scenario():
        await book.sync()
        hashes_without_kernel = book.hashes
        async with peers.kernel(broker, book.id) as kernel:
            await book.sync()
            await book.mark(kernel, "after")
            return hashes_without_kernel, updates(kernel)

    hashes_without_kernel, sent = asyncio.run(scenario())
    assert hashes_without_kernel == {}
    assert sent == [("m", "M = 1")]
    assert "[Full Sync] No kernel connected for workbook: " + book.id in broker_log.lines(logging.DEBUG)


def test_kernel_that_disconnects_and_a_new_kernel_gets_every_module(broker, book):
    book.save("a", "A = 1")
    book.save("b", "B = 1")

    async def scenario():
        async with peers.kernel(broker, book.id) as old:
            await book.sync()
            await book.mark(old, "old")
        # The broker forgets what the departed kernel had once it sees it leave.
        await wait_until(lambda: book.manager.get_connection("kernel", book.id) is None, "the kernel to leave")
        await wait_until(lambda: book.hashes == {}, "the sync hashes to be forgotten")
        async with peers.kernel(broker, book.id) as new:
            await book.sync()
            await book.mark(new, "new")
            return updates(old), updates(new)

    old, new = asyncio.run(scenario())
    assert old == new == [("a", "A = 1"), ("b", "B = 1")]


def test_kernel_replaced_under_the_same_workbook_gets_every_module(broker, book):
    """A second kernel connection takes over the workbook's entry while the first is still open."""
    book.save("a", "A = 1")

    async def scenario():
        async with peers.kernel(broker, book.id) as first:
            await book.sync()
            await book.mark(first, "first")
            async with peers.kernel(broker, book.id) as second:
                await book.sync()
                await book.mark(second, "second")
                return updates(first), updates(second)

    first, second = asyncio.run(scenario())
    assert first == second == [("a", "A = 1")]


# --- sends that are still under way --------------------------------------------


class HeldKernelSocket:
    """A kernel socket registered by hand whose first send waits until `release` is set.

    `on_first_send` runs (on the broker's loop) when that send starts.
    """

    def __init__(self, on_first_send):
        self.sent = []
        self.release = asyncio.Event()
        self.on_first_send = on_first_send

    async def send_json(self, message):
        self.sent.append((message["module_name"], message["code"]))
        if len(self.sent) == 1:
            self.on_first_send()
            await self.release.wait()


def run_with_held_socket(broker, book, on_first_send):
    """Registers a held socket as the workbook's kernel, syncs, and releases the first send.

    Returns what the socket was sent and a function that syncs again through the
    same socket (still registered) and returns what that sync sent.
    """
    manager = broker.manager

    async def first_sync():
        socket = HeldKernelSocket(lambda: on_first_send(socket))
        manager.active_connections.setdefault("kernel", {})[book.id] = socket
        sync = asyncio.ensure_future(broker.quastor.full_code_sync(book.id))
        await wait_until(lambda: socket.sent, "a send to the kernel")
        socket.release.set()
        await asyncio.wait_for(sync, WAIT)
        return socket

    socket = broker.run(first_sync())
    first = list(socket.sent)

    def sync_again():
        before = len(socket.sent)
        broker.run(broker.quastor.full_code_sync(book.id))
        return socket.sent[before:]

    return first, sync_again


@pytest.fixture(autouse=True)
def unregister_hand_made_kernels(broker, book):
    yield
    broker.call(lambda: broker.manager.active_connections.get("kernel", {}).pop(book.id, None))


def test_modules_added_or_removed_during_a_send_do_not_stop_the_sync(broker, book):
    for name in "abc":
        book.save(name, name.upper() + " = 1")
    manager = broker.manager

    def change_cache(_socket):
        manager.save_module(book.id, "added", "ADDED = 1")
        manager.delete_module(book.id, "b")
        manager.save_module(book.id, "c", "C = 2")

    sent, sync_again = run_with_held_socket(broker, book, change_cache)
    # The names as they were when the sync started, each with its code of the moment.
    assert sent == [("a", "A = 1"), ("c", "C = 2")]
    assert book.hashes == {"a": sha("A = 1"), "c": sha("C = 2")}
    # The module added meanwhile goes out with the next sync.
    assert sync_again() == [("added", "ADDED = 1")]


def test_module_sent_to_a_kernel_that_left_during_the_send_is_not_recorded(broker, book):
    book.save("a", "A = 1")
    book.save("b", "B = 1")
    manager = broker.manager

    sent, _ = run_with_held_socket(broker, book, lambda _socket: manager.disconnect("kernel", book.id))
    assert sent == [("a", "A = 1")]
    assert book.hashes == {}


def test_kernel_that_changes_during_a_send_gets_every_module(broker, book):
    book.save("a", "A = 1")
    book.save("b", "B = 1")
    manager = broker.manager
    replacement = []

    class Recorder:
        def __init__(self):
            self.sent = []

        async def send_json(self, message):
            self.sent.append((message["module_name"], message["code"]))

    def restart(_socket):
        new = Recorder()
        replacement.append(new)
        manager.active_connections["kernel"][book.id] = new

    old_sent, sync_again = run_with_held_socket(broker, book, restart)
    assert old_sent == [("a", "A = 1")]
    # The sync started over for the new kernel, which got every module.
    assert replacement[0].sent == [("a", "A = 1"), ("b", "B = 1")]
    assert book.hashes == {"a": sha("A = 1"), "b": sha("B = 1")}


def test_sync_refuses_a_workbook_id_that_is_not_text(broker):
    with pytest.raises(TypeError, match="argument 'workbook_id' must be str"):
        broker.run(broker.quastor.full_code_sync(5))
