import logging

import pytest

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
