import logging
import os
import subprocess
import sys

import pytest

from support.waiting import WAIT
from vexolt_master import logging_config


@pytest.fixture
def fresh_root(monkeypatch):
    """Run with the root logger's handlers and level restored afterwards."""
    root = logging.getLogger()
    saved_handlers, saved_level = root.handlers[:], root.level
    root.handlers = [h for h in root.handlers if not getattr(h, logging_config._HANDLER_MARK, False)]
    yield root
    root.handlers, root.level = saved_handlers, saved_level


def ours(root):
    return [h for h in root.handlers if getattr(h, logging_config._HANDLER_MARK, False)]


def test_repeated_calls_install_one_handler(fresh_root):
    logger = logging_config.get_logger("vexolt_master.a")
    logging_config.get_logger("vexolt_master.b")
    logging_config.get_logger("addin")
    assert isinstance(logger, logging.Logger) and logger.name == "vexolt_master.a"
    assert len(ours(fresh_root)) == 1


@pytest.mark.parametrize("value, level", [("DEBUG", logging.DEBUG), ("warning", logging.WARNING), ("", logging.INFO), ("LOUD", logging.INFO)])
def test_level_from_environment(fresh_root, monkeypatch, value, level):
    monkeypatch.setenv("VEXOLT_LOG_LEVEL", value)
    logging_config.get_logger("vexolt_master.x")
    assert fresh_root.level == level


# A program that configures logging itself and also uses the package: its console handler and the package's must
# not both print. Each script sets logging up in its own order, then logs one warning.
SET_UPS = {
    "program first": "logging.basicConfig(level=logging.INFO)\nlogging_config.get_logger('app')",
    "program first, on stdout": "logging.basicConfig(stream=sys.stdout)\nlogging_config.get_logger('app')",
    "package first": "logging_config.get_logger('app')\nlogging.basicConfig(level=logging.INFO)",
}


@pytest.mark.parametrize("set_up", SET_UPS.values(), ids=list(SET_UPS))
def test_each_record_reaches_the_console_once_whoever_sets_logging_up_first(set_up):
    script = "import logging, sys\nfrom vexolt_master import logging_config\n%s\nlogging.getLogger('app').warning('the one line')\n"
    environment = {name: value for name, value in os.environ.items() if not name.startswith("VEXOLT_")}
    environment["PYTHONPATH"] = os.pathsep.join(sys.path)
    result = subprocess.run([sys.executable, "-c", script % set_up], env=environment, capture_output=True,
                            text=True, timeout=WAIT)
    assert result.returncode == 0, result.stderr
    assert (result.stdout + result.stderr).count("the one line") == 1, result.stdout + result.stderr
