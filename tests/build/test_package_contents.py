"""The product package carries the product and its type stubs: the bridge probe is built for the tests alone."""

from __future__ import annotations

import importlib.metadata
import importlib.util
import os

import vexolt_master


def package_files():
    """Every file of the package the tests import, and, when it is installed, every file its wheel recorded."""
    root = os.path.dirname(os.path.abspath(vexolt_master.__file__))
    found = [os.path.relpath(os.path.join(folder, name), root)
             for folder, _, names in os.walk(root) for name in names]
    try:
        recorded = importlib.metadata.files("vexolt_master") or []
    except importlib.metadata.PackageNotFoundError:  # a source checkout on PYTHONPATH
        recorded = []
    return found + [str(path) for path in recorded]


def test_package_has_no_bridge_probe():
    assert importlib.util.find_spec("vexolt_master._bridge_probe") is None
    files = package_files()
    assert any("quastor" in name for name in files)  # the walk did see the built modules
    assert [name for name in files if "_bridge_probe" in name] == []


def test_package_carries_the_type_stubs_and_its_typed_marker():
    inside_package = {name.replace(os.sep, "/").split("vexolt_master/", 1)[-1] for name in package_files()}
    assert {"py.typed", "business_layer/quastor.pyi", "ide/gui/tiven.pyi"} <= inside_package
