"""Which Host header values the host serves: local names, the listen address and the operator's list."""

import pytest

from vexolt_master.host_policy import HostPolicy, listen_address_name, parse_host_list


@pytest.mark.parametrize(
    "host, allowed",
    [
        ("localhost", True),
        ("localhost:8000", True),
        ("LocalHost:8000", True),
        ("127.0.0.1:65535", True),
        ("[::1]:8000", True),
        ("[0:0::1]", True),  # another spelling of [::1]
        ("configured.example:9000", True),
        ("CONFIGURED.example", True),
        ("[fd00::5]:80", True),
        (None, False),  # no Host header
        ("", False),
        ("rebound.example:8000", False),  # a name a page made resolve to 127.0.0.1
        ("localhost.rebound.example", False),
        ("sub.configured.example", False),
        ("127.0.0.2", False),
        ("::1", False),  # an IPv6 literal without brackets does not parse
        ("[::1].evil", False),
        ("[::1]evil:80", False),
        ("user@localhost", False),
        ("localhost:", False),
        ("localhost:99999", False),
        ("localhost:80:80", False),
        ("localhost.", False),
        (" localhost", False),
        ("localhost/x", False),
        ("[::1", False),
        ("..", False),
        ("loc\u0430lhost", False),
        ("localhost, evil.example", False),  # two Host headers, as the guard passes them on
    ],
)
def test_host_header_values(host, allowed):
    policy = HostPolicy("127.0.0.1", ["configured.example", "fd00::5"])
    assert policy.allows(host) is allowed


@pytest.mark.parametrize(
    "address, name",
    [
        ("127.0.0.1", "127.0.0.1"),
        ("192.168.1.5", "192.168.1.5"),
        ("My-Host.lan", "my-host.lan"),
        ("fe80::1", "[fe80::1]"),
        ("[fe80:0::1]", "[fe80::1]"),
        ("0.0.0.0", None),  # every interface: no name of its own
        ("::", None),
        ("", None),
        (None, None),
    ],
)
def test_listen_address_name(address, name):
    assert listen_address_name(address) == name


def test_a_specific_listen_address_is_served_and_a_wildcard_adds_nothing():
    assert HostPolicy("192.168.1.5").allows("192.168.1.5:8000")
    assert not HostPolicy("127.0.0.1").allows("192.168.1.5:8000")
    assert HostPolicy("0.0.0.0").names == HostPolicy().names == {"localhost", "127.0.0.1", "[::1]"}


def test_host_list_is_comma_separated_and_canonical():
    assert parse_host_list(" A.example, ,[::2], fd00::0:5 ,") == ["a.example", "[::2]", "[fd00::5]"]
    assert parse_host_list("") == parse_host_list(None) == []


@pytest.mark.parametrize("entry", ["a.example:8000", "user@a.example", "http://a.example", "a example", "[::1"])
def test_a_bad_host_list_entry_is_named_in_the_error(entry):
    with pytest.raises(ValueError, match="not a host name"):
        parse_host_list("ok.example," + entry)
