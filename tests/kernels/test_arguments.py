"""The kernel's kill handler checks its two arguments before it does anything."""

from __future__ import annotations

import pytest

from support.handlers import WRONG_ARGUMENTS, refused_arguments

# The connect-time work would send the peers requests of its own; the broker's settings store is
# rooted in the test's folder.
pytestmark = pytest.mark.usefixtures("quiet_connections", "settings_store")

HANDLERS = ["handle_kill_kernel"]


@pytest.mark.parametrize("handler", HANDLERS)
@pytest.mark.parametrize("client_id, message, error", WRONG_ARGUMENTS.values(), ids=list(WRONG_ARGUMENTS))
def test_arguments_of_the_wrong_type_are_refused_first(broker, untouchable_services, handler, client_id, message,
                                                       error):
    assert refused_arguments(broker, handler, client_id, message) == "%s() %s" % (handler, error)
