"""Kernel processes started, ended and reaped by the broker."""
