"""Connecting fake peers, reading the broker's log and calling handlers directly, for the add-in handler tests."""

from __future__ import annotations

from typing import Callable, List, Optional

from support import FakeAddin, FakeIde, FakeKernel  # noqa: F401 - re-exported for the tests
from support.broker_log import QUASTOR_LOGGER, BrokerLog  # noqa: F401 - re-exported for the tests
from support.peers import connected_in_order as connected  # noqa: F401 - the tests' name for it
from support.waiting import WAIT, wait_until  # noqa: F401 - re-exported for the tests


def run_handler(broker, name: str, client_id, message) -> Optional[BaseException]:
    """Runs the broker's handler `name` on its loop; gives the exception it ended with, or None."""

    async def run():
        await getattr(broker.quastor, name)(client_id, message)

    try:
        broker.run(run())
    except Exception as error:  # noqa: BLE001 - the test looks at it
        return error
    return None


def types_of(messages: List[dict]) -> List[object]:
    return [message.get("type") for message in messages]


def for_workbook(workbook_id: str) -> Callable[[dict], bool]:
    return lambda message: message.get("workbook_id") == workbook_id


class BrokenSocket:
    """A connection whose writes fail, registered straight in the manager."""

    async def accept(self):
        pass

    async def send_json(self, message):
        raise RuntimeError("socket broke")
