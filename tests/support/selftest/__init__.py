"""Tests of the fake peers in tests/support against a bare WebSocket server."""
