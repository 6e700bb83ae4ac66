"""The broker's set-up builds MESSAGE_HANDLERS from the handlers the module
holds; a route whose handler is missing fails the import, naming the handler,
instead of leaving that message type unserved."""

from __future__ import annotations

import subprocess
import sys
import textwrap

# The package module's handlers are bound first; the package manager is made
# next and MESSAGE_HANDLERS built after it. A package manager whose making
# takes one of those handlers away leaves a route without its handler.
SCRIPT = textwrap.dedent('''
    import sys
    from vexolt_master.business_layer import packages

    BROKER = "vexolt_master.business_layer.quastor"
    make_package_manager = packages.PackageManager.__init__

    def make_and_lose_a_handler(self, *args, **kwargs):
        make_package_manager(self, *args, **kwargs)
        del sys.modules[BROKER].handle_get_resolved_deps

    packages.PackageManager.__init__ = make_and_lose_a_handler
    try:
        import vexolt_master.business_layer.quastor
    except RuntimeError as error:
        print("RuntimeError:", error)
    else:
        print("imported")
''')


def test_a_route_without_its_handler_fails_the_import():
    result = subprocess.run([sys.executable, "-c", SCRIPT], capture_output=True, text=True, timeout=120)
    assert result.stdout.strip() == (
        "RuntimeError: MESSAGE_HANDLERS names handle_get_resolved_deps, which the module does not define"
    ), result.stdout + result.stderr
