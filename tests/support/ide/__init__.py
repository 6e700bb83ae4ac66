"""Test support for code that drives the IDE window: a recording window, message boxes closed as they
open, and waits that keep Qt's event loop running.

Import its modules by name (``support.ide.qt_wait``, ``support.ide.recording_window``,
``support.ide.message_boxes``): they need Qt, which the broker's tests never load.
"""
