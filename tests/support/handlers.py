"""Calling one of the broker's message handlers directly, on the broker's loop."""

from __future__ import annotations

from typing import Optional

import pytest


def run_handler(broker, name: str, client_id, message) -> Optional[BaseException]:
    """Runs the broker's handler `name` on its loop; gives the exception it ended with, or None."""

    async def run():
        await getattr(broker.quastor, name)(client_id, message)

    try:
        broker.run(run())
    except Exception as error:  # noqa: BLE001 - the test looks at it
        return error
    return None


# Arguments of the wrong type for any handler: id -> (client_id, message, the error after "<handler>() ").
WRONG_ARGUMENTS = {
    "id-null": (None, {}, "argument 'client_id' must be str, not None"),
    "id-number": (7, {}, "argument 'client_id' must be str, not int"),
    "message-null": ("wb", None, "argument 'message' must be dict, not None"),
    "message-list": ("wb", [("type", "x")], "argument 'message' must be dict, not list"),
}


def refused_arguments(broker, name: str, client_id, message) -> str:
    """Runs the broker's handler `name`, which must refuse its arguments with a TypeError; gives its text."""
    function = getattr(broker.quastor, name)

    async def invoke():
        return await function(client_id, message)

    with pytest.raises(TypeError) as refused:
        broker.run(invoke())
    return str(refused.value)


class Untouchable:
    """An IDE process manager or settings store that fails the test when it is used."""

    def __getattr__(self, name):
        raise AssertionError("used before the arguments were checked: " + name)
