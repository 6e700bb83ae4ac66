"""Package names, versions and extras as they may reach pip and the cache's folders.

Every value here comes from a peer (the add-in's stored list, the IDE's edits),
so a value is only used once it has passed these checks: a name or extra is a
plain distribution name, never an option such as "--target", and a version is
an exact version, never a path or a specifier list.  The same rules are applied
by the broker's installation workflow before it calls the installer.
"""

from __future__ import annotations

import re
from typing import Any, List, Optional

MAX_NAME_LENGTH = 200
MAX_VERSION_LENGTH = 100

_NAME = re.compile(r"^[A-Za-z0-9]([A-Za-z0-9._-]*[A-Za-z0-9])?$")
_VERSION = re.compile(
    r"^v?([0-9]+!)?[0-9]+(\.[0-9]+)*"
    r"([-_.]?(a|b|c|rc|alpha|beta|pre|preview)[-_.]?[0-9]*)?"
    r"(-[0-9]+|[-_.]?(post|rev|r)[-_.]?[0-9]*)?"
    r"([-_.]?dev[-_.]?[0-9]*)?"
    r"(\+[a-z0-9]+([-_.][a-z0-9]+)*)?$",
    re.IGNORECASE,
)
_NAME_RULE = "use letters, digits, '.', '_' and '-', starting and ending with a letter or digit"


def is_valid_name(value: Any) -> bool:
    return isinstance(value, str) and len(value) <= MAX_NAME_LENGTH and bool(_NAME.fullmatch(value))


def is_valid_version(value: Any) -> bool:
    return isinstance(value, str) and len(value) <= MAX_VERSION_LENGTH and bool(_VERSION.fullmatch(value))


def canonical_name(name: str) -> str:
    """The comparable form of a distribution name: lower case, runs of "-_." as one "-"."""
    return re.sub(r"[-_.]+", "-", name).lower()


def name_problem(name: Any) -> Optional[str]:
    if is_valid_name(name):
        return None
    return f"Invalid package name {name!r}: {_NAME_RULE}"


def version_problem(version: Any, name: Any, allow_empty: bool = False) -> Optional[str]:
    if allow_empty and version == "":
        return None
    if is_valid_version(version):
        return None
    return f"Invalid version {version!r} for package {name}: an exact version such as 1.2.3 is required"


def extras_problem(extras: Any, name: Any) -> Optional[str]:
    if extras is None:
        return None
    if not isinstance(extras, list):
        return f"Invalid extras {extras!r} for package {name}: a list of extra names is required"
    for extra in extras:
        if not is_valid_name(extra):
            return f"Invalid extra {extra!r} for package {name}: {_NAME_RULE}"
    return None


def package_problem(name: Any, version: Any, extras: Any, allow_empty_version: bool = False) -> Optional[str]:
    """The first thing wrong with a package request, or None when it may be used."""
    return (
        name_problem(name)
        or version_problem(version, name, allow_empty_version)
        or extras_problem(extras, name)
    )


def requirement_text(name: str, version: str, extras: Optional[List[str]]) -> str:
    """pip's form of a checked request: name[extra,...]==version (no version part when empty)."""
    text = name
    if extras:
        text += "[" + ",".join(extras) + "]"
    if version:
        text += "==" + version
    return text
