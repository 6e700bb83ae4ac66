"""The client module's set-up: run once per process, its own errors reach the
import unchanged, and nanobind's leak report at exit only under
VEXOLT_LEAK_CHECK=1."""
from __future__ import annotations

import importlib.util
import os
import subprocess
import sys
import textwrap

import pytest

SUBPROCESS_TIMEOUT = 120


def run_python(script: str, **environment: str) -> subprocess.CompletedProcess:
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    env.pop("VEXOLT_LEAK_CHECK", None)
    env.update(environment)
    return subprocess.run([sys.executable, "-c", textwrap.dedent(script)], capture_output=True, text=True, env=env,
                          timeout=SUBPROCESS_TIMEOUT)


def test_running_the_set_up_again_is_refused(tiven):
    spec = importlib.util.spec_from_file_location(tiven.__name__, tiven.__file__)
    module = importlib.util.module_from_spec(spec)
    with pytest.raises(RuntimeError) as raised:
        spec.loader.exec_module(module)
    assert str(raised.value) == "Module 'tiven' has already been imported. Re-initialisation is not supported."


def test_a_set_up_error_reaches_the_import_unchanged_and_a_later_import_succeeds():
    result = run_python('''
        import sys, types
        name = "vexolt_master.ide.gui.output_level"
        sys.modules[name] = types.ModuleType(name)   # a window package without OutputLevel
        try:
            from vexolt_master.ide.gui import tiven
        except BaseException as error:
            print(type(error).__name__, error, "| cause:", error.__cause__)
        del sys.modules[name]
        from vexolt_master.ide.gui import tiven
        print("loaded", tiven.OutputLevel.DETAILED.name)
    ''')
    assert result.stdout.splitlines() == [
        "AttributeError module 'vexolt_master.ide.gui.output_level' has no attribute 'OutputLevel' | cause: None",
        "loaded DETAILED",
    ], result.stdout + result.stderr


# A client whose reference count is raised by hand is still alive when the
# process ends: nanobind reports it as leaked when its leak report is on.
LEAKED_CLIENT = '''
    import ctypes
    from vexolt_master.ide.gui import tiven
    ctypes.pythonapi.Py_IncRef(ctypes.py_object(tiven.Tiven(object())))
    print("exiting")
'''


@pytest.mark.parametrize("setting, reported", [("1", True), ("0", False), (None, False)])
def test_leak_report_only_under_vexolt_leak_check(setting, reported):
    environment = {} if setting is None else {"VEXOLT_LEAK_CHECK": setting}
    result = run_python(LEAKED_CLIENT, **environment)
    assert result.returncode == 0 and result.stdout == "exiting\n", result.stdout + result.stderr
    assert ("nanobind: leaked 1 instances!" in result.stderr) is reported, result.stderr
