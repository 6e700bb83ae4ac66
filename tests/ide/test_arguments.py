"""Every handler of the IDE's settings and process-control group checks its two arguments before it does anything;
the dispatch table routes each of the group's message types to its handler."""

from __future__ import annotations

import pytest

from support.handlers import WRONG_ARGUMENTS, refused_arguments

# The connect-time work would send the peers requests of its own; the broker's settings store is
# rooted in the test's folder.
pytestmark = pytest.mark.usefixtures("quiet_connections", "settings_store")

HANDLERS = ["handle_get_settings", "handle_set_setting", "handle_get_all_settings", "handle_show_ide",
            "handle_kill_ide", "handle_message_ide", "handle_restart_addin", "handle_log_entry"]

MESSAGE_TYPES = {
    ("ide", "get_settings"): "handle_get_settings",
    ("ide", "set_setting"): "handle_set_setting",
    ("ide", "get_all_settings"): "handle_get_all_settings",
    ("addin", "show_ide"): "handle_show_ide",
    ("addin", "kill_ide"): "handle_kill_ide",
    ("addin", "message_ide"): "handle_message_ide",
    ("addin", "kill_kernel"): "handle_kill_kernel",
    ("ide", "kill_kernel"): "handle_kill_kernel",
    ("ide", "restart_addin"): "handle_restart_addin",
    ("addin", "log_entry"): "handle_log_entry",
}


@pytest.mark.parametrize("handler", HANDLERS)
@pytest.mark.parametrize("client_id, message, error", WRONG_ARGUMENTS.values(), ids=list(WRONG_ARGUMENTS))
def test_arguments_of_the_wrong_type_are_refused_first(broker, untouchable_services, handler, client_id, message,
                                                       error):
    assert refused_arguments(broker, handler, client_id, message) == "%s() %s" % (handler, error)


def test_the_dispatch_table_routes_each_message_type_to_its_handler(broker):
    table = broker.quastor.MESSAGE_HANDLERS
    routed = {(client_type, message_type): table[client_type][message_type]
              for client_type, message_type in MESSAGE_TYPES}

    assert routed == {pair: getattr(broker.quastor, name) for pair, name in MESSAGE_TYPES.items()}
