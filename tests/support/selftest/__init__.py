"""Tests of the helpers in tests/support: the fake peers against a bare WebSocket server, and the
recording IDE window against the real window's interface."""
