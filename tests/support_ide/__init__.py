"""Test support for code that drives the IDE window: a recording window, message boxes closed as they
open, and waits that keep Qt's event loop running.

It stays a folder of its own beside `support`, under the name the IDE client's
tests (tests/tiven) import it by; the tests folder is on ``sys.path`` (see
tests/conftest.py).
"""
