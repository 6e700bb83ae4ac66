"""nanobind's leak report stays empty: a process that loads both modules, serves a broker session with
an add-in, its kernel, the IDE client and a spreadsheet call, then exits, frees every object of ours; so
does a process whose broker set-up failed half-way.

The report is written to stderr as the interpreter ends, when VEXOLT_LEAK_CHECK is "1"; the second
test shows that the check is on, so that an empty report means something.
"""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import pytest

from leak_session import DONE_LINE, SLOW

SESSION = Path(__file__).with_name("leak_session.py")
LEAK_REPORT = "nanobind: leaked"
# Seconds the whole child process may take: the kernel program starts in it.
RUN_TIMEOUT = 2 * SLOW


def run_session(mode: str, home: Path) -> subprocess.CompletedProcess:
    environment = {name: value for name, value in os.environ.items() if not name.startswith("VEXOLT_")}
    environment.update(HOME=str(home), PYTHONPATH=os.pathsep.join(sys.path), VEXOLT_LEAK_CHECK="1",
                       QT_QPA_PLATFORM="offscreen")
    return subprocess.run([sys.executable, str(SESSION), mode], capture_output=True, text=True,
                          errors="replace", env=environment, timeout=RUN_TIMEOUT)


def outcome(run: subprocess.CompletedProcess) -> str:
    return "exit code %d; stdout:\n%s\nstderr (last lines):\n%s" % (
        run.returncode, run.stdout, "\n".join(run.stderr.splitlines()[-40:]))


@pytest.mark.parametrize("mode", ["session", "failed-set-up"])
def test_nothing_leaks(tmp_path, mode):
    run = run_session(mode, tmp_path)
    assert run.returncode == 0 and DONE_LINE in run.stdout, outcome(run)
    assert LEAK_REPORT not in run.stderr, outcome(run)


def test_the_leak_check_reports_a_manager_kept_alive(tmp_path):
    run = run_session("leak", tmp_path)
    assert run.returncode == 0 and DONE_LINE in run.stdout, outcome(run)
    assert LEAK_REPORT + " 2 instances!" in run.stderr, outcome(run)
    assert 'of type "vexolt_master.business_layer.quastor.ConnectionManager"' in run.stderr, outcome(run)
