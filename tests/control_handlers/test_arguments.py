"""Every handler of this group checks its two arguments before it does anything."""

from __future__ import annotations

import pytest

HANDLERS = ["handle_get_settings", "handle_set_setting", "handle_get_all_settings", "handle_show_ide",
            "handle_kill_ide", "handle_message_ide", "handle_kill_kernel", "handle_restart_addin",
            "handle_log_entry"]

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


class Untouchable:
    """An IDE process manager or settings store that fails the test when it is used."""

    def __getattr__(self, name):
        raise AssertionError("used before the arguments were checked: " + name)


@pytest.fixture
def untouchable_services(broker, monkeypatch):
    monkeypatch.setattr(broker.quastor, "ide_manager", Untouchable())
    monkeypatch.setattr(broker.quastor, "settings_manager", Untouchable())


@pytest.mark.parametrize("handler", HANDLERS)
@pytest.mark.parametrize(
    "client_id, message, error",
    [
        (None, {}, "argument 'client_id' must be str, not None"),
        (7, {}, "argument 'client_id' must be str, not int"),
        ("wb", None, "argument 'message' must be dict, not None"),
        ("wb", [("type", "x")], "argument 'message' must be dict, not list"),
    ],
    ids=["id-null", "id-number", "message-null", "message-list"],
)
def test_arguments_of_the_wrong_type_are_refused_first(broker, untouchable_services, handler, client_id, message,
                                                       error):
    function = getattr(broker.quastor, handler)

    async def invoke():
        return await function(client_id, message)

    with pytest.raises(TypeError) as refused:
        broker.run(invoke())
    assert str(refused.value) == "%s() %s" % (handler, error)


def test_the_dispatch_table_routes_each_message_type_to_its_handler(broker):
    table = broker.quastor.MESSAGE_HANDLERS
    routed = {(client_type, message_type): table[client_type][message_type]
              for client_type, message_type in MESSAGE_TYPES}

    assert routed == {pair: getattr(broker.quastor, name) for pair, name in MESSAGE_TYPES.items()}
