"""Validation of client ids and dotted names, and the argument checks of exported operations."""

from __future__ import annotations

import pytest

from vexolt_master.business_layer import quastor


@pytest.mark.parametrize(
    "name, expected",
    [
        ("module", (True, "")),
        ("pkg.sub.function", (True, "")),
        ("_private._x1", (True, "")),
        ("a" * 256, (True, "")),
        ("a" * 257, (False, "Name too long (max 256 characters)")),
        ("é" * 257, (False, "Name too long (max 256 characters)")),
        ("", (False, "Name cannot be empty")),
        (".a", (False, "Name contains empty parts")),
        ("a.", (False, "Name contains empty parts")),
        ("a..b", (False, "Name contains empty parts")),
        ("...", (False, "Name contains empty parts")),
        ("pkg.1abc", (False, "Invalid identifier: 1abc")),
        ("a-b", (False, "Invalid identifier: a-b")),
        ("a b", (False, "Invalid identifier: a b")),
        ("modé", (False, "Invalid identifier: modé")),
        ("class", (False, "Python keyword not allowed: class")),
        ("pkg.None", (False, "Python keyword not allowed: None")),
        ("True.x", (False, "Python keyword not allowed: True")),
        ("class.é", (False, "Python keyword not allowed: class")),
        ("print", (True, "")),
        ("list.none", (True, "")),
        # The whole text must match: a trailing line feed is refused.
        ("module\n", (False, "Invalid identifier: module\n")),
        ("mod\nule", (False, "Invalid identifier: mod\nule")),
    ],
)
def test_validate_python_identifier(name, expected):
    assert quastor.validate_python_identifier(name) == expected
    assert quastor.validate_python_identifier(name=name) == expected


@pytest.mark.parametrize(
    "client_id, expected",
    [
        ("main_ide", (True, "")),
        ("Book-1_x", (True, "")),
        ("x" * 256, (True, "")),
        ("x" * 257, (False, "Client ID too long (max 256 characters)")),
        ("/" * 300, (False, "Client ID too long (max 256 characters)")),
        ("", (False, "Client ID cannot be empty")),
        ("a b", (False, "Client ID contains invalid characters")),
        ("a.b", (False, "Client ID contains invalid characters")),
        ("a/b", (False, "Client ID contains invalid characters")),
        ("é", (False, "Client ID contains invalid characters")),
        ("wb1\n", (False, "Client ID contains invalid characters")),
    ],
)
def test_validate_client_id(client_id, expected):
    assert quastor.validate_client_id(client_id) == expected


class TextSubclass(str):
    pass


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: quastor.validate_client_id(None), "validate_client_id() argument 'client_id' must be str, not None"),
        (lambda: quastor.validate_client_id(5), "validate_client_id() argument 'client_id' must be str, not int"),
        (lambda: quastor.validate_python_identifier(TextSubclass("x")),
         "validate_python_identifier() argument 'name' must be str, not TextSubclass"),
        (lambda: quastor.manager.get_connection("addin", 1),
         "get_connection() argument 'client_id' must be str, not int"),
        (lambda: quastor.manager.handle_response(["not", "a", "map"]),
         "handle_response() argument 'message' must be dict, not list"),
    ],
)
def test_arguments_of_the_wrong_type_are_refused_with_a_type_error(call, message):
    with pytest.raises(TypeError) as raised:
        call()
    assert str(raised.value) == message


def test_handle_message_refuses_a_message_that_is_not_a_map():
    import asyncio

    with pytest.raises(TypeError, match="handle_message\\(\\) argument 'message' must be dict, not list"):
        asyncio.run(quastor.handle_message("addin", "wb1", [1]))
