"""Peers in processes of their own: a reader of numbered messages at a set pace, and a flooder.

Each runs as ``python -m support.peer_process URL read|flood ...``, connected
through a socket with small buffers, so that the broker's sends to a reader
wait as soon as it reads slower than they come, and a flooder's writes wait
soon after the broker stops reading it. Running apart from the test process,
a peer's pace is its own: neither the broker's thread nor the test's loop
holds it up, and it holds up neither.

A peer prints "ready" once it is connected and greeted (so registered) and
has sent what it was given, then one JSON line with what it did:

- a reader takes the messages of one type, each carrying its number in one
  field (an int, or a text that starts with it), checks that they come as
  0, 1, 2, ..., and ends once all of them (and, if asked, the final message,
  the one with a true "done") have come, the connection is closed, or its
  own time limit has passed;
- a flooder sends `count` messages made from a template (the number put in
  one field), as fast as its socket takes them, then a final message if
  given; it stays connected until the test ends it (`finish()`), and then
  tells whether the broker had closed its connection meanwhile.

`reader()` and `flooder()` start them; use the result as a context manager,
so that no process outlives its test.
"""

from __future__ import annotations

import argparse
import json
import os
import queue
import socket
import subprocess
import sys
import threading
import time
from dataclasses import dataclass, field
from typing import Any, Dict, List, Optional, Sequence
from urllib.parse import urlparse

from .waiting import WAIT

# Bytes of a peer's socket buffers: small, so that its side of the connection
# fills after a few messages (the broker's side still buffers what its system
# gives it).
SOCKET_BUFFER = 4096
READY = "ready"
# A message's time is noted every this many messages.
MARK_EVERY = 100


@dataclass
class Pace:
    """How a reader takes its messages: `pause` seconds after every `every` of them, and once `stall`
    seconds after the first `stall_after` of them (none when 0)."""

    every: int = 0
    pause: float = 0.0
    stall_after: int = 0
    stall: float = 0.0

    def arguments(self) -> List[str]:
        return ["--every", str(self.every), "--pause", repr(self.pause),
                "--stall-after", str(self.stall_after), "--stall", repr(self.stall)]


@dataclass(repr=False)
class Reading:
    """What a reader received. Times are time.time() of this machine."""

    count: int                      # numbered messages received
    disorder: Optional[List[Any]]   # [number expected, start of the field received] at the first one out of order
    final: Optional[dict]           # the final message, when one was asked for and came
    after_final: int                # numbered messages received after the final one
    close: Optional[List[Any]]      # [code, reason] of the broker's close, None while the connection was open
    marks: List[float]              # marks[i]: when message number i * MARK_EVERY came
    last_at: Optional[float]        # when the last numbered message came
    timed_out: bool                 # the reader gave up waiting
    other_types: Dict[str, int] = field(default_factory=dict)  # other messages, by type

    def in_order(self, expected: int) -> bool:
        """Every number from 0 to expected - 1 came, once each, in order."""
        return self.count == expected and self.disorder is None

    def not_before(self, number: int) -> float:
        """A time at or before the coming of message `number` (the mark at or before it)."""
        return self.marks[number // MARK_EVERY]

    def __repr__(self) -> str:
        return ("Reading(count=%d, disorder=%r, final=%r, after_final=%d, close=%r, timed_out=%r, other_types=%r)"
                % (self.count, self.disorder, self.final, self.after_final, self.close, self.timed_out,
                   self.other_types))


@dataclass(repr=False)
class Flooding:
    """What a flooder sent."""

    sent: int
    ended_at: Optional[float]       # when the last message (and the final one) had been sent
    error: Optional[str]            # why sending stopped early

    def __repr__(self) -> str:
        return "Flooding(sent=%d, error=%r)" % (self.sent, self.error)


class PeerProcess:
    """One peer in a child process; its report lines are read as they come."""

    def __init__(self, arguments: Sequence[str]) -> None:
        environment = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
        self.process = subprocess.Popen([sys.executable, "-m", "support.peer_process", *arguments],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True, env=environment)
        self._lines: "queue.Queue[Optional[str]]" = queue.Queue()
        self._stderr: List[str] = []
        threading.Thread(target=self._read_stdout, daemon=True).start()
        threading.Thread(target=self._read_stderr, daemon=True).start()

    def _read_stdout(self) -> None:
        assert self.process.stdout is not None
        for line in self.process.stdout:
            self._lines.put(line.strip())
        self._lines.put(None)

    def _read_stderr(self) -> None:
        assert self.process.stderr is not None
        for line in self.process.stderr:
            self._stderr.append(line)

    def _next_line(self, what: str, timeout: float) -> str:
        try:
            line = self._lines.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError("gave up after %.0f s waiting for the peer process's %s" % (timeout, what)) from None
        if line is None:
            self.process.wait(timeout)
            raise AssertionError("the peer process ended (exit %s) before its %s; stderr:\n%s"
                                 % (self.process.returncode, what, "".join(self._stderr)))
        return line

    def wait_ready(self, timeout: float = WAIT) -> "PeerProcess":
        """Waits until the peer is connected and greeted (so registered), and has sent what it was given."""
        line = self._next_line("greeting", timeout)
        assert line == READY, "the peer process printed %r" % line
        return self

    def next_report(self, timeout: float = WAIT) -> Dict[str, Any]:
        return json.loads(self._next_line("report", timeout))

    def end(self, timeout: float = WAIT) -> None:
        """Waits until the process has ended by itself, successfully."""
        self.process.wait(timeout)
        assert self.process.returncode == 0, "the peer process ended with %s; stderr:\n%s" % (
            self.process.returncode, "".join(self._stderr))

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        for stream in (self.process.stdin, self.process.stdout, self.process.stderr):
            if stream is not None:
                stream.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.stop()


class ReaderProcess(PeerProcess):
    def reading(self, timeout: float = WAIT) -> Reading:
        """What the reader received, once it has ended."""
        reading = Reading(**self.next_report(timeout))
        self.end(timeout)
        return reading


class FlooderProcess(PeerProcess):
    def flooding(self, timeout: float = WAIT) -> Flooding:
        """What the flooder sent, once it is done sending."""
        return Flooding(**self.next_report(timeout))

    def finish(self, timeout: float = WAIT) -> Optional[List[Any]]:
        """Ends the flooder; gives [code, reason] of the close the broker had sent it, or None when its
        connection was still open."""
        assert self.process.stdin is not None
        self.process.stdin.close()
        closed = self.next_report(timeout)["close"]
        self.end(timeout)
        return closed


def _url(base_url: str, client_type: str, client_id: str) -> str:
    return "%s/ws/%s/%s" % (base_url.rstrip("/"), client_type, client_id)


def reader(base_url: str, client_type: str, client_id: str, counted_type: str, number_field: str, expected: int,
           pace: Pace = Pace(), final: bool = False, send: Sequence[dict] = (),
           time_limit: float = WAIT) -> ReaderProcess:
    """Starts a reader of `expected` numbered messages of `counted_type` (and a final one, if `final`);
    it sends the messages of `send` once greeted."""
    arguments = [_url(base_url, client_type, client_id), "read", counted_type, number_field, str(expected),
                 "--time-limit", repr(time_limit), *pace.arguments()]
    if final:
        arguments.append("--final")
    for message in send:
        arguments += ["--send", json.dumps(message)]
    return ReaderProcess(arguments)


def flooder(base_url: str, client_type: str, client_id: str, template: dict, number_field: str, count: int,
            final: Optional[dict] = None, after: Optional[str] = None) -> FlooderProcess:
    """Starts a flooder of `count` messages like `template`, numbered in `number_field` (a text there is a
    %-format of the number), then `final`; with `after`, it starts once a message of that type has come."""
    arguments = [_url(base_url, client_type, client_id), "flood", json.dumps(template), number_field, str(count)]
    if final is not None:
        arguments += ["--final-message", json.dumps(final)]
    if after is not None:
        arguments += ["--after", after]
    return FlooderProcess(arguments)


# --- the child's side ------------------------------------------------------------

def _connect(url: str, buffer_option: int):
    from websockets.sync.client import connect

    address = urlparse(url)
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, buffer_option, SOCKET_BUFFER)
    sock.connect((address.hostname, address.port))
    # No compression, as the broker's own sends go; no keepalive pings, which
    # a peer that pauses would not answer in time.
    return connect(url, sock=sock, max_size=None, compression=None, ping_interval=None, open_timeout=WAIT)


def _number(value: Any) -> Optional[int]:
    try:
        return int(value.split(None, 1)[0]) if isinstance(value, str) else int(value)
    except (TypeError, ValueError, IndexError):
        return None


def _close_of(closed: Exception) -> List[Any]:
    received = getattr(closed, "rcvd", None)
    return [received.code, received.reason] if received is not None else [None, ""]


def _read(connection, options: argparse.Namespace) -> Dict[str, Any]:
    from websockets.exceptions import ConnectionClosed

    end = time.monotonic() + options.time_limit
    report: Dict[str, Any] = {"count": 0, "disorder": None, "final": None, "after_final": 0, "close": None,
                              "marks": [], "last_at": None, "timed_out": False, "other_types": {}}
    try:
        while report["count"] < options.expected or (options.final and report["final"] is None):
            remaining = end - time.monotonic()
            try:
                message = json.loads(connection.recv(timeout=max(remaining, 0.001)))
            except TimeoutError:
                report["timed_out"] = True
                break
            kind = message.get("type")
            if kind != options.counted_type:
                report["other_types"][str(kind)] = report["other_types"].get(str(kind), 0) + 1
                continue
            if options.final and message.get("done"):
                report["final"] = message
                continue
            count = report["count"]
            report["last_at"] = time.time()
            if count % MARK_EVERY == 0:
                report["marks"].append(report["last_at"])
            if report["disorder"] is None and _number(message.get(options.number_field)) != count:
                report["disorder"] = [count, str(message.get(options.number_field))[:40]]
            if report["final"] is not None:
                report["after_final"] += 1
            report["count"] = count = count + 1
            if options.every and count % options.every == 0:
                time.sleep(options.pause)
            if options.stall_after and count == options.stall_after:
                time.sleep(options.stall)
    except ConnectionClosed as closed:
        report["close"] = _close_of(closed)
    return report


def _flood(connection, options: argparse.Namespace) -> Dict[str, Any]:
    from websockets.exceptions import ConnectionClosed

    if options.after:
        while json.loads(connection.recv(timeout=WAIT)).get("type") != options.after:
            pass
    template = json.loads(options.template)
    pattern = template.get(options.number_field)
    report: Dict[str, Any] = {"sent": 0, "ended_at": None, "error": None}
    try:
        for number in range(options.count):
            template[options.number_field] = pattern % number if isinstance(pattern, str) else number
            connection.send(json.dumps(template))
            report["sent"] = number + 1
        if options.final_message:
            connection.send(options.final_message)
        report["ended_at"] = time.time()
    except ConnectionClosed as closed:
        report["error"] = "connection closed: %r" % (_close_of(closed),)
    return report


def _stay_until_stdin_ends(connection) -> Dict[str, Any]:
    """Keeps reading (and dropping) what comes until the test closes our stdin; tells whether the broker
    closed the connection meanwhile."""
    from websockets.exceptions import ConnectionClosed

    ended = threading.Event()
    threading.Thread(target=lambda: (sys.stdin.read(), ended.set()), daemon=True).start()
    while not ended.is_set():
        try:
            connection.recv(timeout=0.05)
        except TimeoutError:
            pass
        except ConnectionClosed as closed:
            return {"close": _close_of(closed)}
    return {"close": None}


def main(argv: Optional[Sequence[str]] = None) -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("url")
    roles = parser.add_subparsers(dest="role", required=True)
    read = roles.add_parser("read")
    read.add_argument("counted_type")
    read.add_argument("number_field")
    read.add_argument("expected", type=int)
    read.add_argument("--final", action="store_true")
    read.add_argument("--send", action="append", default=[])
    read.add_argument("--every", type=int, default=0)
    read.add_argument("--pause", type=float, default=0.0)
    read.add_argument("--stall-after", type=int, default=0)
    read.add_argument("--stall", type=float, default=0.0)
    read.add_argument("--time-limit", type=float, default=WAIT)
    flood = roles.add_parser("flood")
    flood.add_argument("template")
    flood.add_argument("number_field")
    flood.add_argument("count", type=int)
    flood.add_argument("--final-message")
    flood.add_argument("--after")
    options = parser.parse_args(argv)

    buffer_option = socket.SO_RCVBUF if options.role == "read" else socket.SO_SNDBUF
    with _connect(options.url, buffer_option) as connection:
        greeting = json.loads(connection.recv(timeout=WAIT))
        assert greeting.get("type") == "ping", greeting
        for text in getattr(options, "send", ()):
            connection.send(text)
        print(READY, flush=True)
        if options.role == "read":
            print(json.dumps(_read(connection, options)), flush=True)
        else:
            print(json.dumps(_flood(connection, options)), flush=True)
            print(json.dumps(_stay_until_stdin_ends(connection)), flush=True)


if __name__ == "__main__":
    main()
