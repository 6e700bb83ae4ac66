"""A fake kernel peer: records what the broker sends and can answer function calls."""

from __future__ import annotations

import asyncio
from dataclasses import dataclass
from typing import Any, Dict, Optional

from .peer_client import PeerClient


@dataclass
class CallAnswer:
    """How "custom_function_call" is answered.

    result: the value sent as "result", or a function of the call's args list returning it;
    error: when set, the call is answered by "execution_error" with this "error" value;
    silent: never answer;
    delay: seconds before the answer;
    logs: the "logs" value of the answer.
    """

    result: Any = None
    error: Any = None
    silent: bool = False
    delay: float = 0.0
    logs: str = ""


class FakeKernel(PeerClient):
    """The kernel of one workbook, connected as client type "kernel" with the workbook id."""

    client_type = "kernel"

    def __init__(
        self,
        base_url: str,
        workbook_id: str,
        query: Optional[Dict[str, object]] = None,
        auto_answer: bool = True,
    ) -> None:
        super().__init__(base_url, workbook_id, query)
        self.auto_answer = auto_answer
        self.default_answer = CallAnswer()
        # Answers by function name; other functions get `default_answer`.
        self.answers: Dict[str, CallAnswer] = {}

    def answer_calls(self, function_name: Optional[str] = None, **settings: Any) -> CallAnswer:
        """Set the answer for one function name, or the default when no name is given."""
        answer = CallAnswer(**settings)
        if function_name is None:
            self.default_answer = answer
        else:
            self.answers[function_name] = answer
        return answer

    async def on_message(self, message: dict) -> None:
        if not self.auto_answer or message.get("type") != "custom_function_call":
            return
        answer = self.answers.get(message.get("function_name"), self.default_answer)
        if answer.silent:
            return
        if answer.delay > 0:
            await asyncio.sleep(answer.delay)
        base = {"request_id": message.get("request_id"), "logs": answer.logs}
        if answer.error is not None:
            await self.send({"type": "execution_error", **base, "error": answer.error})
            return
        result = answer.result
        if callable(result):
            result = result(message.get("args", []))
        await self.send({"type": "execution_result", **base, "result": result})
