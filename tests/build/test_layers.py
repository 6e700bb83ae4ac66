"""Includes in src/ point down the layers only.

Each source file belongs to a layer (a folder, or the module set-up file on top
of its module); a layer may include itself and the layers listed for it below,
nothing else. A new folder, or an include that points up, fails here until the
layering is thought through and this table says so.
"""

from __future__ import annotations

import re
from pathlib import Path

import pytest

SRC = Path(__file__).resolve().parents[2] / "src"
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)

BROKER_FEATURES_BELOW_CORE = {"quastor/modules", "quastor/events", "quastor/kernels", "quastor/packages"}
COMMON = {"pyutil", "bridge"}
BROKER_CORE = COMMON | {"quastor/core"}

# layer -> the layers it may include (besides itself)
ALLOWED = {
    "pyutil": set(),
    "bridge": {"pyutil"},
    "probe": COMMON,
    "quastor/core": COMMON,
    **{feature: BROKER_CORE for feature in BROKER_FEATURES_BELOW_CORE},
    "quastor/calls": BROKER_CORE | {"quastor/modules"},
    "quastor/ide": BROKER_CORE | {"quastor/modules", "quastor/events"},
    "quastor/workbooks": BROKER_CORE | BROKER_FEATURES_BELOW_CORE | {"quastor/ide"},
    "quastor": BROKER_CORE | BROKER_FEATURES_BELOW_CORE | {"quastor/calls", "quastor/ide", "quastor/workbooks"},
    "tiven/core": COMMON,
    "tiven/handlers": COMMON | {"tiven/core"},
    "tiven": COMMON | {"tiven/core", "tiven/handlers"},
}


def layer_of(path: Path) -> str:
    """`pyutil`, `quastor/calls`, ... or `quastor` / `tiven` for a module's own set-up file."""
    parts = path.relative_to(SRC).parts
    return "/".join(parts[:2]) if len(parts) > 2 else parts[0] if len(parts) > 1 else ""


def source_files():
    return sorted(p for p in SRC.rglob("*") if p.suffix in (".cpp", ".hpp", ".h"))


def test_every_source_file_is_in_a_known_layer():
    unknown = sorted({layer_of(path) for path in source_files()} - set(ALLOWED))
    assert unknown == []


def test_includes_resolve_from_the_include_root():
    unresolved = [
        f"{path.relative_to(SRC)}: {target}"
        for path in source_files()
        for target in INCLUDE.findall(path.read_text(encoding="utf-8"))
        if not (SRC / target).is_file()
    ]
    assert unresolved == []


@pytest.mark.parametrize("layer", sorted(ALLOWED))
def test_includes_point_down_only(layer):
    upward = [
        f"{path.relative_to(SRC)} includes {target}"
        for path in source_files()
        if layer_of(path) == layer
        for target in INCLUDE.findall(path.read_text(encoding="utf-8"))
        if (SRC / target).is_file() and layer_of(SRC / target) not in ALLOWED[layer] | {layer}
    ]
    assert upward == []
