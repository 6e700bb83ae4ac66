"""A kernel that floods its peers, end to end through the real host: every peer gets its messages in the
order the broker issued them, a reader that keeps reading is kept however slowly it reads (the kernel is
slowed to the add-in's pace instead), and a peer that stops reading is dropped, once, at no cost to the
others.

The kernel and the readers run in processes of their own with small socket
buffers (support/peer_process.py), so that each keeps its own pace. The
messages carry a kilobyte or more: the system's socket buffers on the
loopback take a few MiB per connection (up to net.ipv4.tcp_wmem's maximum on
Linux), and only a flood several times that makes the broker's sends wait
on full sockets.
"""

from __future__ import annotations

import asyncio
import gc
import json
import logging
import re
from contextlib import ExitStack

import pytest

from support.ids import new_id
from support.log_watch import QUASTOR_LOGGER, LogWatch
from support.peer_process import Pace, flooder, reader
from support.stuck_peer import StuckPeer
from support.waiting import call_on_broker

# The connect-time work would send the peers requests of its own; these tests count every message.
pytestmark = pytest.mark.usefixtures("quiet_connections")

LINES = 20000
PADDING = "x" * 1000
# Enough to fill a stuck peer's buffers twice over.
LINES_TO_A_STUCK_PEER = LINES // 2
# Taken as it comes.
FULL_SPEED = Pace()
# At most 5,000 messages a second.
STEADY = Pace(every=25, pause=0.005)
# A pause of 3 s midway, taken as it comes otherwise.
PAUSING = Pace(stall_after=LINES // 2, stall=3.0)

# What may lie between the broker's completed write and a reader that has not read it yet: the
# sending socket's buffer at its largest, and a MiB for the host's transport buffer (64 KiB), the
# reader's socket buffer and its library's queue, with room to spare.
DEFAULT_MAX_SEND_BUFFER = 4 * 1024 * 1024
TRANSIT_SLACK = 1024 * 1024

# Where a trouble of the broker's shows besides its own warnings.
FAULT_TEXTS = ("Traceback", "Task exception was never retrieved", "Exception ignored", "Exception in ASGI")


def max_send_buffer() -> int:
    try:
        with open("/proc/sys/net/ipv4/tcp_wmem") as limits:
            return int(limits.read().split()[2])
    except (OSError, ValueError, IndexError):
        return DEFAULT_MAX_SEND_BUFFER


def lines_in_transit(line: dict) -> int:
    """How many messages like `line` the buffers between the broker's writes and a reader can hold."""
    return (max_send_buffer() + TRANSIT_SLACK) // len(json.dumps(line)) + 1


def stdout_line(padding: str = PADDING) -> dict:
    """The kernel's printed lines, numbered at their start."""
    return {"type": "stdout", "content": "%d " + padding + "\n"}


class RunLog(LogWatch):
    """Every logger's records, and the process's standard error."""

    def __init__(self, caplog, capfd) -> None:
        super().__init__(caplog, loggers=None)
        self._capfd = capfd

    def faults(self):
        """What shows a failure that the broker did not handle: errors, tracebacks, exceptions nobody
        retrieved (asyncio reports those when the task is collected, hence the collection first)."""
        gc.collect()
        found = ["%s %s: %s" % (record.levelname, record.name, record.getMessage()) for record in self.records()
                 if record.levelno >= logging.ERROR or record.exc_info
                 or any(text in record.getMessage() for text in FAULT_TEXTS)]
        errors = self._capfd.readouterr().err
        return found + [line for line in errors.splitlines() if any(text in line for text in FAULT_TEXTS)]


@pytest.fixture
def run_log(caplog, capfd):
    """The test's log records from INFO up (the broker's debug lines, one per message here, would slow it
    down), those of the host's own logger (which does not propagate) included."""
    host = logging.getLogger("uvicorn")
    host.addHandler(caplog.handler)
    with caplog.at_level(logging.INFO, logger=QUASTOR_LOGGER):
        yield RunLog(caplog, capfd)
    host.removeHandler(caplog.handler)


def registered(broker, client_type, client_id):
    return broker.call(lambda: client_id in broker.manager.active_connections.get(client_type, {}))


@pytest.mark.parametrize("run", range(3))
def test_stream_values_reach_the_addin_and_an_ide_complete_and_in_order(broker, workbook, run_log, run):
    request_id = "s-" + workbook
    value = {"type": "streaming_function_result", "request_id": request_id, "result": "%d " + PADDING,
             "done": False}
    final = {"type": "streaming_function_result", "request_id": request_id, "done": True}
    start = {"type": "streaming_function_execution", "request_id": request_id, "module_name": "ticker",
             "function_name": "count", "args": [LINES]}
    values = ("streaming_function_result", "result", LINES)

    with ExitStack() as stack:
        kernel = stack.enter_context(flooder(broker.base_url, "kernel", workbook, value, "result", LINES,
                                             final=final, after="execute_streaming_function"))
        kernel.wait_ready()
        # The IDE stops for a second early on: the posts to it pile up behind its full socket meanwhile.
        ide = stack.enter_context(reader(broker.base_url, "ide", new_id("ide"), *values, final=True,
                                         pace=Pace(stall_after=100, stall=1.0)))
        ide.wait_ready()
        addin = stack.enter_context(reader(broker.base_url, "addin", workbook, *values, final=True, send=[start]))
        addin.wait_ready()
        at_addin, at_ide = addin.reading(), ide.reading()
        sent = kernel.flooding()
        kernel_registered = registered(broker, "kernel", workbook)
        kernel_closed = kernel.finish()

    assert (sent.sent, sent.error) == (LINES, None)
    for reading in (at_addin, at_ide):
        assert reading.in_order(LINES) and reading.final == final and reading.after_final == 0, reading
        assert reading.other_types == {} and reading.close is None, reading
    assert kernel_registered and kernel_closed is None
    assert run_log.with_text("Dropping ") == []
    assert run_log.faults() == []


@pytest.mark.parametrize(
    "addin_pace, ide_pace, send_timeout, lines, padding, check",
    [(STEADY, PAUSING, 5.0, LINES, PADDING, "kernel-paced"),
     (PAUSING, FULL_SPEED, 5.0, LINES, PADDING, "kernel-paced"),
     # The IDE reads at most 250 chunks of 16 KB a second, the add-in takes them as they come: the IDE's
     # queue holds chunks posted seconds ago, while its writes keep completing.
     (FULL_SPEED, Pace(every=5, pause=0.02), 1.0, 1250, "x" * 16000, "ide-behind")],
    ids=["steady-addin-ide-pausing-3s", "addin-pausing-3s", "ide-far-behind-but-reading"],
)
def test_readers_that_keep_reading_are_kept_and_get_every_line_in_order(
        broker, workbook, module_values, run_log, addin_pace, ide_pace, send_timeout, lines, padding, check):
    module_values(SEND_TIMEOUT=send_timeout)
    line = stdout_line(padding)
    counted = ("stdout", "content", lines)

    with ExitStack() as stack:
        ide = stack.enter_context(reader(broker.base_url, "ide", new_id("ide"), *counted, pace=ide_pace))
        ide.wait_ready()
        addin = stack.enter_context(reader(broker.base_url, "addin", workbook, *counted, pace=addin_pace))
        addin.wait_ready()
        kernel = stack.enter_context(flooder(broker.base_url, "kernel", workbook, line, "content", lines))
        kernel.wait_ready()
        at_addin, at_ide = addin.reading(), ide.reading()
        sent = kernel.flooding()
        kernel_registered = registered(broker, "kernel", workbook)
        kernel_closed = kernel.finish()

    assert (sent.sent, sent.error) == (lines, None)
    for reading in (at_addin, at_ide):
        assert reading.in_order(lines) and reading.close is None, reading
    assert run_log.with_text("Dropping ") == []
    assert kernel_registered and kernel_closed is None
    if check == "kernel-paced":
        # The relay waits for the add-in's writes: when the add-in had read half of the lines, far more
        # was still to come than the buffers and the messages being handled hold, so the kernel could
        # not have sent its last line yet (with the add-in pausing midway, not before its pause ended).
        ahead = at_addin.not_before(lines // 2) - sent.ended_at
        assert ahead <= 0, "the kernel had sent every line %.2f s before the add-in had read half of them" % ahead
    else:
        # The last line was posted to the IDE before the add-in got it, and its write to the IDE completed
        # no sooner than the IDE had read all but what the buffers hold: it waited at least this long.
        waited = at_ide.not_before(lines - 1 - lines_in_transit(line)) - at_addin.last_at
        assert waited > send_timeout, "the IDE's last line was shown to wait only %.2f s: too short a wait to test " \
                                      "SEND_TIMEOUT" % waited
    assert run_log.faults() == []


@pytest.mark.parametrize(
    "stuck_type, limits, why, reason",
    [("addin", {"SEND_TIMEOUT": 1.0, "MAX_PENDING_BYTES": None},
      r"no send to it has completed for (\d+\.\d) s \(SEND_TIMEOUT 1\.0 s\)", "Messages not read in time"),
     ("ide", {"MAX_PENDING_BYTES": 1024 * 1024},
      r"(\d+) bytes of messages are waiting for it \(MAX_PENDING_BYTES 1048576\)", "Too many messages waiting")],
    ids=["addin-no-send-completes", "ide-too-many-bytes-waiting"],
)
def test_a_peer_that_stops_reading_is_dropped_once_and_the_readers_get_every_line(
        broker, workbook, module_values, run_log, stuck_type, limits, why, reason):
    module_values(**limits)
    stuck_id = workbook if stuck_type == "addin" else new_id("stuck-ide")
    stuck_name = "%s/%s" % (stuck_type, stuck_id)
    counted = ("stdout", "content", LINES_TO_A_STUCK_PEER)
    readers = [("ide", new_id("ide"))] + ([] if stuck_type == "addin" else [("addin", workbook)])

    async def scenario():
        stuck = await StuckPeer(broker.base_url, stuck_type, stuck_id).connect()
        try:
            return await flood_past(stuck)
        finally:
            await stuck.close()

    async def flood_past(stuck):
        with ExitStack() as stack:
            started = []
            for client_type, client_id in readers:
                started.append(stack.enter_context(reader(broker.base_url, client_type, client_id, *counted)))
                await asyncio.to_thread(started[-1].wait_ready)
            kernel = stack.enter_context(flooder(broker.base_url, "kernel", workbook, stdout_line(), "content",
                                                 LINES_TO_A_STUCK_PEER))
            await asyncio.to_thread(kernel.wait_ready)
            await run_log.wait_for("Dropping " + stuck_name, logging.WARNING)
            # Reading again at once: the close waits on the same full buffers, for SEND_TIMEOUT at most.
            closed = await stuck.read_until_closed()
            await run_log.wait_for("Client disconnected: " + stuck_name)
            readings = [await asyncio.to_thread(started_reader.reading) for started_reader in started]
            sent = await asyncio.to_thread(kernel.flooding)
            still_registered = await call_on_broker(broker, lambda: (
                stuck_id in broker.manager.active_connections[stuck_type],
                workbook in broker.manager.active_connections["kernel"]))
            kernel_closed = await asyncio.to_thread(kernel.finish)
        return closed, readings, sent, still_registered, kernel_closed

    closed, readings, sent, (stuck_registered, kernel_registered), kernel_closed = asyncio.run(scenario())
    drops = run_log.with_text("Dropping ")
    assert len(drops) == 1, drops
    found = re.fullmatch(r"\[BusinessLayer\] Dropping %s: %s; closing its connection" % (re.escape(stuck_name), why),
                         drops[0])
    assert found, drops[0]
    if "MAX_PENDING_BYTES" in why:
        assert int(found.group(1)) > limits["MAX_PENDING_BYTES"]
    else:
        assert float(found.group(1)) >= limits["SEND_TIMEOUT"]
    assert closed == (1008, reason)
    assert not stuck_registered
    for reading in readings:
        assert reading.in_order(LINES_TO_A_STUCK_PEER) and reading.close is None, reading
    assert (sent.sent, sent.error) == (LINES_TO_A_STUCK_PEER, None)
    assert kernel_registered and kernel_closed is None
    assert run_log.faults() == []
