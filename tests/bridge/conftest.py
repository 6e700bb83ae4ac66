"""The bridge tests drive `_bridge_probe`, a test-only extension that is never
part of the installed package: scripts/dev-build puts it in build/dev/test-modules,
scripts/test builds it for the test environment and names its folder in
VEXOLT_TEST_MODULES. That folder goes first on sys.path here."""

from __future__ import annotations

import os
import sys

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TEST_MODULES = os.environ.get("VEXOLT_TEST_MODULES") or os.path.join(REPO, "build", "dev", "test-modules")

if TEST_MODULES not in sys.path:
    sys.path.insert(0, TEST_MODULES)
