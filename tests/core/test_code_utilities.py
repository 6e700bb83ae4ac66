"""The code utilities: code hash, search-path normalisation, parameter extraction."""

from __future__ import annotations

import hashlib
import logging

import pytest

from support.log_watch import QUASTOR_LOGGER


def sha256_hex(text: str) -> str:
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


@pytest.mark.parametrize(
    "code",
    ["", "x = 1\n", "π = 'é' * 3  # ünïcödé\n", "def f():\n    return 1\n" * 200, "é" * 5000],
    ids=["empty", "ascii", "non-ascii", "long", "long-non-ascii"],
)
def test_code_hash_is_the_sha256_of_the_utf8_bytes(quastor, code):
    assert quastor.compute_code_hash(code) == sha256_hex(code)
    # Asked again for the same text object, and for an equal text in another object.
    assert quastor.compute_code_hash(code) == sha256_hex(code)
    assert quastor.compute_code_hash("".join(list(code))) == sha256_hex(code)


def test_code_hash_follows_content_when_texts_come_and_go(quastor):
    # Many long texts of the same length, each dropped after use: freed objects'
    # addresses are reused by later texts, which must still get their own hash.
    for number in range(3000):
        code = ("# module %06d\n" % number) + "x" * 4000
        assert quastor.compute_code_hash(code) == sha256_hex(code)


@pytest.mark.parametrize("code", ["\ud800", "a" * 5000 + "\udfff"], ids=["short", "long"])
def test_code_hash_of_a_lone_surrogate_is_an_encoding_error(quastor, code):
    with pytest.raises(UnicodeEncodeError):
        quastor.compute_code_hash(code)


class Text(str):
    pass


@pytest.mark.parametrize(
    "call, argument, given",
    [
        (lambda q: q.compute_code_hash(None), "code", "None"),
        (lambda q: q.compute_code_hash(b"x = 1"), "code", "bytes"),
        (lambda q: q.compute_code_hash(Text("x")), "code", "Text"),
        (lambda q: q.normalize_python_paths(("a",)), "python_paths", "tuple"),
        (lambda q: q.normalize_python_paths(None), "python_paths", "None"),
        (lambda q: q.extract_function_parameters(None, "f"), "code", "None"),
        (lambda q: q.extract_function_parameters("def f(): pass", 5), "function_name", "int"),
    ],
)
def test_arguments_of_the_wrong_type_are_refused_by_name(quastor, call, argument, given):
    with pytest.raises(TypeError) as refused:
        call(quastor)
    assert "argument '%s'" % argument in str(refused.value)
    assert str(refused.value).endswith("not " + given)


@pytest.mark.parametrize(
    "paths, expected, warnings",
    [
        ([], [], []),
        ([None, "", {"path": ""}, {"relative": True}], [], []),
        ([5], [], ["Skipping unknown python_path format: <class 'int'> - 5"]),
        (["a", {"path": "b", "relative": False}], ["a", "b"], []),
        ([{"path": 7, "other": 1}, ["c"], "d"], [7, "d"],
         ["Skipping unknown python_path format: <class 'list'> - ['c']"]),
    ],
)
def test_normalize_python_paths(quastor, caplog, paths, expected, warnings):
    original = list(paths)
    with caplog.at_level(logging.WARNING, logger=QUASTOR_LOGGER):
        result = quastor.normalize_python_paths(paths)
    assert result == expected
    assert result is not paths and paths == original
    assert [r.getMessage() for r in caplog.records if r.name == QUASTOR_LOGGER] == warnings


CLASS_THEN_TOP_LEVEL = """
class Sheet:
    def total(self, rows, cls):
        pass

def total(values, factor=2):
    pass
"""

NESTED_AND_SIBLINGS = """
def outer(a):
    def inner(deep):
        pass

def inner(first, second: int):
    pass
"""


@pytest.mark.parametrize(
    "code, name, expected",
    [
        ("", "f", []),
        ("def g(a): pass\n", "f", []),
        ("def f(self, cls): pass\n", "f", []),
        ("def f(*args, **kwargs): pass\n", "f", []),
        ("def f(a, /, *, b): pass\n", "f", []),
        ("def f(p, /, a, *rest, k, **kw): pass\n", "f", ["a"]),
        ("def f(a, cls, b=1, self=None): pass\n", "f", ["a", "b"]),
        ("def f(x: int, y: 'Range' = None) -> float: pass\n", "f", ["x", "y"]),
        ("async def f(a): pass\n", "f", []),
        ("f = lambda a: a\n", "f", []),
        ("class f:\n    def __init__(self, a): pass\n", "f", []),
        (CLASS_THEN_TOP_LEVEL, "total", ["values", "factor"]),
        (NESTED_AND_SIBLINGS, "inner", ["first", "second"]),
        ("class A:\n    def m(self, a): pass\n", "m", ["a"]),
        ("def f(a): pass\ndef f(b): pass\n", "f", ["a"]),
    ],
)
def test_extract_function_parameters(quastor, caplog, code, name, expected):
    with caplog.at_level(logging.WARNING, logger=QUASTOR_LOGGER):
        parameters = quastor.extract_function_parameters(code, name)
    assert parameters == [{"name": n, "type": "any"} for n in expected]
    assert all(list(p) == ["name", "type"] for p in parameters)
    assert [r for r in caplog.records if r.name == QUASTOR_LOGGER] == []


@pytest.mark.parametrize(
    "code, prefix",
    [
        ("def f(a):\n    return a\n\ndef broken(:\n", "Syntax error in code when extracting parameters for 'f': "),
        ("def f(a):\n  x = 1\n    y = 2\n", "Syntax error in code when extracting parameters for 'f': "),
    ],
    ids=["syntax", "indentation"],
)
def test_source_that_does_not_parse_gives_no_parameters_and_one_warning(quastor, caplog, code, prefix):
    with caplog.at_level(logging.WARNING, logger=QUASTOR_LOGGER):
        assert quastor.extract_function_parameters(code, "f") == []
    warnings = [r.getMessage() for r in caplog.records if r.name == QUASTOR_LOGGER]
    assert len(warnings) == 1 and warnings[0].startswith(prefix)


def test_null_character_in_source_gives_no_parameters_and_one_warning(quastor, caplog):
    with caplog.at_level(logging.WARNING, logger=QUASTOR_LOGGER):
        assert quastor.extract_function_parameters("def f(a):\x00 pass\n", "f") == []
    warnings = [r.getMessage() for r in caplog.records if r.name == QUASTOR_LOGGER]
    # The host decides whether a null character is a syntax error or another failure.
    assert len(warnings) == 1
    assert warnings[0].startswith(("Syntax error in code when extracting parameters for 'f': ",
                                   "Unexpected error extracting parameters for 'f': "))


@pytest.mark.parametrize("annotation", [None, "int", 5, object()])
def test_every_annotation_is_any(quastor, annotation):
    assert quastor._extract_type_from_annotation(annotation) == "any"
