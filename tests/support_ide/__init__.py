"""Test support for code that drives the IDE window: a recording window and Qt waits.

Test directories import it as ``support_ide`` after putting the tests folder
on ``sys.path`` (see tests/ide_outside/conftest.py).
"""
