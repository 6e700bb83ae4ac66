import pytest

from vexolt_master.origin_policy import is_origin_allowed


@pytest.mark.parametrize(
    "origin, allowed",
    [
        (None, True),  # no Origin header: a program, not a web page
        ("http://localhost", True),
        ("http://localhost:3000", True),
        ("https://localhost:8443", True),
        ("http://127.0.0.1:8000", True),
        ("http://[::1]:9000", True),
        ("http://[::1]", True),
        ("HTTP://LOCALHOST:8000", True),
        ("vscode-webview://localhost", True),
        ("http://localhost.evil.com", False),
        ("http://127.0.0.1.nip.io", False),
        ("http://evil-localhost", False),
        ("http://127.0.0.2", False),
        ("http://[::2]", False),
        ("http://evil.com", False),
        ("https://evil.com:443", False),
        ("null", False),
        ("", False),
        ("localhost:8000", False),  # no scheme
        ("//localhost:8000", False),
        ("localhost", False),
        ("http://localhost@evil.com", False),
        ("http://evil.com@localhost", False),  # userinfo never appears in a real Origin
        ("http://localhost:8000/path", False),
        ("http://localhost:99999", False),
        ("http://localhost:abc", False),
        ("http://[::1", False),
        ("http:///localhost", False),
        # Strict parsing: only exactly a local host name is local.
        ("http://[::1].evil", False),
        ("http://[::1]evil:80", False),
        ("http://[::1]:80.evil", False),
        ("http://[::1]@evil.com", False),
        ("http://user:pass@localhost:8000", False),
        ("http://localhost:", False),
        ("http://localhost.", False),
        ("http://localhost:8000?x", False),
        ("http://localhost#x", False),
        ("http://127.0.0.1:8000 ", False),
        ("http://loc\u0430lhost", False),  # a Cyrillic letter that looks like "a"
        ("http://[fe80::1%25eth0]", False),
        ("http://[0:0:0:0:0:0:0:1]:8000", True),  # the same address as [::1]
    ],
)
def test_default_policy(origin, allowed):
    assert is_origin_allowed(origin, []) is allowed


EXTRA = ["https://addin.example.com", " https://office.example.org/ "]


@pytest.mark.parametrize(
    "origin, allowed",
    [
        ("https://addin.example.com", True),
        ("HTTPS://ADDIN.EXAMPLE.COM", True),
        ("https://office.example.org", True),
        ("http://addin.example.com", False),  # other scheme
        ("https://addin.example.com:8443", False),  # other port
        ("https://addin.example.com.evil.com", False),
        ("https://evil.addin.example.com", False),
        ("null", False),
        ("http://localhost:5000", True),  # the local default stays on
    ],
)
def test_extra_origins_match_exactly(origin, allowed):
    assert is_origin_allowed(origin, EXTRA) is allowed


def test_extra_list_ignores_non_text_entries():
    assert is_origin_allowed("https://a.example", [None, 3, "https://a.example"]) is True
    assert is_origin_allowed("https://b.example", [None, 3]) is False
