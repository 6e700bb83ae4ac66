"""The type stubs of both modules stay true to the built modules.

scripts/stubs writes the stubs (python/vexolt_master/business_layer/quastor.pyi,
python/vexolt_master/ide/gui/tiven.pyi) with stubs/generate.py from the built
modules and the pattern files in stubs/. Here the shipped stubs must be exactly
what the generator makes now, in a fresh interpreter (the tests change module
values, which the stubs show as they are at import), and pass the generator's
comparison with the module: the same names both ways, the same parameters and
defaults, no untyped entry. The comparison itself is shown to catch each kind
of drift, and mypy, where installed, checks a sample use against the stubs.
"""

from __future__ import annotations

import importlib
import importlib.util
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

import vexolt_master

REPO = Path(__file__).resolve().parents[2]
GENERATOR = REPO / "stubs" / "generate.py"
SAMPLE = REPO / "stubs" / "usage_sample.py"
QUASTOR = "vexolt_master.business_layer.quastor"
TIVEN = "vexolt_master.ide.gui.tiven"
# Where the imported package lives: the source tree (scripts/dev-build) or an installed wheel.
PACKAGE_PARENT = Path(vexolt_master.__file__).resolve().parents[1]

# Seconds for a fresh interpreter to import both modules (Qt's included) and
# generate two stubs: about 1 s here, generous for a busy machine.
GENERATION_TIMEOUT = 300
# Seconds for mypy to read the sample, the stubs and what they import (the host
# framework's types): about 4 s here.
MYPY_TIMEOUT = 600


@pytest.fixture(scope="module")
def generator():
    spec = importlib.util.spec_from_file_location("stub_generator", GENERATOR)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def fresh_python_env():
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(PACKAGE_PARENT), env.get("PYTHONPATH")]))
    env.setdefault("QT_QPA_PLATFORM", "offscreen")
    return env


def shipped_stub(generator, module_name):
    return (REPO / generator.MODULES[module_name][1]).read_text(encoding="utf-8")


def test_shipped_stubs_are_what_the_generator_makes_from_the_modules():
    result = subprocess.run([sys.executable, str(GENERATOR), "--check"], env=fresh_python_env(),
                            capture_output=True, text=True, timeout=GENERATION_TIMEOUT)
    assert result.returncode == 0, (
        "the stubs do not match the built modules: run scripts/stubs\n" + result.stdout + result.stderr)


# (module, text in its shipped stub, replacement, what the comparison must then report)
DRIFTS = [
    (QUASTOR, "def set_port(port: int) -> None: ...\n", "",
     "set_port: in the module, missing from the stub"),
    (QUASTOR, "def set_port(port: int) -> None: ...\n",
     "def set_port(port: int) -> None: ...\ndef set_host(host: str) -> None: ...\n",
     "set_host: in the stub, not in the module"),
    (QUASTOR, "    def disconnect(self, client_type: str, client_id: str) -> None: ...\n", "",
     "ConnectionManager.disconnect: in the module, missing from the stub"),
    (QUASTOR, "def set_port(port: int)", "def set_port(number: int)",
     "set_port: the stub's parameters"),
    (QUASTOR, "message: dict[str, Any], timeout: float = 30.0)", "message: dict[str, Any], timeout: float = 10.0)",
     "ConnectionManager.send_and_wait_response: the stub's parameters"),
    (QUASTOR, "def set_port(port: int)", "def set_port(port: object | None)",
     "set_port: parameter port is `object | None`"),
    (QUASTOR, "def compute_code_hash(code: str) -> str:", "def compute_code_hash(code: str) -> object:",
     "compute_code_hash: no real result type"),
    (QUASTOR, "def list_modules(self, workbook_id: str) -> dict[str, str]:",
     "def list_modules(self, workbook_id: str) -> dict:", "ConnectionManager.list_modules: bare `dict`"),
    (QUASTOR, "CHUNK_MAX_TOTAL: int | None = 8192", "CHUNK_MAX_TOTAL: int | None = 4096",
     "CHUNK_MAX_TOTAL: the stub says 4096"),
    (QUASTOR, '    """\n    Number of workbooks whose package installation runs hold or await their turn.\n    """\n',
     "    ...\n", "_package_runs_in_use: the module's docstring is missing"),
    (TIVEN, "def _on_reconnecting_qt(self, attempt: int, delay: float)", "def _on_reconnecting_qt(self, *args: int)",
     "Tiven._on_reconnecting_qt: takes *args/**kwargs"),
    (TIVEN, "def _handle_workbook_list(self, data: dict[str, Any])", "def _handle_workbook_list(self, message: dict[str, Any])",
     "Tiven._handle_workbook_list: the stub's parameters"),
    (TIVEN, "    _reconnect_attempts: int\n", "", "Tiven._reconnect_attempts: in the module, missing from the stub"),
]


@pytest.mark.parametrize("module_name, text, replacement, report", DRIFTS,
                         ids=[report.split(":")[0] + "-" + str(i) for i, (_, _, _, report) in enumerate(DRIFTS)])
def test_the_comparison_reports_each_kind_of_drift(generator, module_name, text, replacement, report):
    module = importlib.import_module(module_name)
    stub = shipped_stub(generator, module_name)
    assert stub.count(text) == 1
    # Compared with what the stub already reports here (this interpreter's tests change module values).
    before = set(generator.check_stub(module, stub))
    after = set(generator.check_stub(module, stub.replace(text, replacement)))
    assert [problem for problem in after - before if report in problem], sorted(after - before)


def test_a_pattern_that_matches_nothing_stops_the_generator(generator, monkeypatch):
    from nanobind.stubgen import ReplacePattern

    patterns_for = generator.patterns_for
    stale = ReplacePattern(re.compile(r"quastor\.renamed_long_ago$"), ["renamed_long_ago: int", ""], 0)
    monkeypatch.setattr(generator, "patterns_for", lambda name: patterns_for(name) + [stale])
    with pytest.raises(ValueError, match=r"match nothing.*renamed_long_ago"):
        generator.generate(QUASTOR)


def test_mypy_type_checks_a_sample_use_against_the_stubs(tmp_path):
    if importlib.util.find_spec("mypy") is None:
        pytest.skip("mypy is not installed")
    env = fresh_python_env()
    env.pop("PYTHONPATH")
    if PACKAGE_PARENT == REPO / "python":  # an installed package is found through its py.typed
        env["MYPYPATH"] = str(PACKAGE_PARENT)
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--no-incremental", "--cache-dir", str(tmp_path),
         "--follow-imports=silent", "--warn-unused-ignores", str(SAMPLE)],
        env=env, capture_output=True, text=True, timeout=MYPY_TIMEOUT)
    assert result.returncode == 0, result.stdout + result.stderr
