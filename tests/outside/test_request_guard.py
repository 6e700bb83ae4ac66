"""Refused values reach the log as one escaped, bounded token."""

import pytest

from vexolt_master.request_guard import MAX_LOGGED_VALUE_CHARS, quote_for_log


@pytest.mark.parametrize(
    "value, logged",
    [
        ("evil.example:80", "'evil.example:80'"),
        ("a\nWARNING forged line", "'a\\nWARNING forged line'"),
        ("\x1b[31mred\r", "'\\x1b[31mred\\r'"),
        ("l\u043ecalhost", "'l\\u043ecalhost'"),
        ("caf\xe9", "'caf\\xe9'"),
        (None, "(none)"),
    ],
)
def test_values_are_escaped(value, logged):
    assert quote_for_log(value) == logged


def test_long_values_are_cut_and_their_length_told():
    logged = quote_for_log("x" * 5000 + "\n")
    assert logged == "'%s'... (5001 characters)" % ("x" * MAX_LOGGED_VALUE_CHARS)
