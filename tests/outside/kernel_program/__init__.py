"""Tests of the kernel program vexolt_master.python_server."""
