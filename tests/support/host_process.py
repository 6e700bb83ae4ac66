"""The host program in a child process, its log read line by line.

`HostProcess` runs `python -m vexolt_master.server ARGS` (the real host with
the real broker), or a runner script given by the test, with the test's own
home folder (so the broker's settings store lives there) and none of the
host's VEXOLT_* settings of the test run's environment.
"""

from __future__ import annotations

import os
import queue
import re
import subprocess
import sys
import threading
from pathlib import Path
from typing import Dict, List, Optional, Sequence

from .waiting import WAIT

SERVING_LINE = r"\[Server\] Serving on (\S+):(\d+)"


class HostProcess:
    def __init__(
        self,
        args: Sequence[str],
        home: Path,
        runner: Optional[Path] = None,
        env: Optional[Dict[str, str]] = None,
    ) -> None:
        self.home = home
        program = [str(runner)] if runner is not None else ["-m", "vexolt_master.server"]
        environment = {name: value for name, value in os.environ.items() if not name.startswith("VEXOLT_")}
        environment.update(HOME=str(home), PYTHONPATH=os.pathsep.join(sys.path), **(env or {}))
        self.process = subprocess.Popen(
            [sys.executable, *program, *args],
            stderr=subprocess.PIPE,
            stdout=subprocess.DEVNULL,
            env=environment,
            text=True,
            errors="replace",
        )
        self.port: Optional[int] = None  # set by serving_port()
        self.lines: "queue.Queue[Optional[str]]" = queue.Queue()
        # Every line read so far, for messages of failing tests.
        self.seen: List[str] = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self) -> None:
        assert self.process.stderr is not None
        for line in self.process.stderr:
            self.lines.put(line)
        self.lines.put(None)

    def wait_for_line(self, pattern: str, timeout: float = WAIT) -> "re.Match[str]":
        """The first line from here on that matches `pattern`; fails the test after `timeout` seconds."""
        while True:
            try:
                line = self.lines.get(timeout=timeout)
            except queue.Empty:
                raise AssertionError("host printed no line matching %r; printed:\n%s" % (pattern, "".join(self.seen)))
            if line is None:
                raise AssertionError("host ended before printing %r; printed:\n%s" % (pattern, "".join(self.seen)))
            self.seen.append(line)
            match = re.search(pattern, line)
            if match:
                return match

    def serving_port(self) -> int:
        """Waits for the host's start line and returns (and keeps as `port`) the port it serves."""
        self.port = int(self.wait_for_line(SERVING_LINE).group(2))
        return self.port

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.terminate()
        try:
            self.process.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
