"""Stand-ins for a peer's socket, handed to the broker's operations or registered straight in its manager."""

from __future__ import annotations

import asyncio
import copy
from typing import Any, Callable, Dict, List, Optional


class ScriptedSocket:
    """Stands in for a peer's socket where the broker sends to it: records each message and
    runs `on_send` (on the broker's loop) before the send returns."""

    def __init__(self, on_send: Optional[Callable[[dict], None]] = None, fail: Optional[BaseException] = None) -> None:
        self.sent: List[dict] = []
        self.on_send = on_send
        self.fail = fail

    async def send_json(self, message: Dict[str, Any]) -> None:
        if self.fail is not None:
            raise self.fail
        self.sent.append(copy.deepcopy(message))
        if self.on_send is not None:
            self.on_send(message)
        await asyncio.sleep(0)  # a real send suspends the sender


class BrokenSocket:
    """A connection whose writes fail, registered straight in the manager."""

    async def accept(self):
        pass

    async def send_json(self, message):
        raise RuntimeError("socket broke")
