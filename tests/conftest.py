import os
import sys

import pytest

# The tests import the package from the installed wheel, or from the source
# tree after `scripts/dev-build` (which compiles the modules in place).
HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)


@pytest.fixture(scope="session")
def broker():
    from support.broker_server import BrokerServer

    server = BrokerServer().start()
    yield server
    server.stop()
