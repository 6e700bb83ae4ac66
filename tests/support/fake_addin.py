"""A scriptable spreadsheet add-in: answers the broker's requests from its own workbook state."""

from __future__ import annotations

import asyncio
import copy
from dataclasses import dataclass
from typing import Any, Callable, Dict, List, Optional, Union

from .peer_client import PeerClient

# Reply type for each request the broker sends to an add-in.
REPLY_TYPES = {
    "get_modules_request": "get_modules_response",
    "get_functions_request": "get_functions_response",
    "get_packages_request": "get_packages_response",
    "get_events_request": "get_event_config_response",
    "save_module_request": "save_module_response",
    "load_module_request": "load_module_response",
    "delete_module_request": "delete_module_response",
    "register_handler_request": "register_handler_response",
    "unregister_handler_request": "unregister_handler_response",
}

# Where the request id goes in a reply: "request_id", "requestId", "both", or None for no id.
ID_KEYS = ("request_id", "requestId", "both", None)

CustomReply = Union[Dict[str, Any], Callable[[dict], Dict[str, Any]]]


@dataclass
class ReplyScript:
    """How the add-in answers one request type.

    delay: seconds before the reply is sent (other requests are answered meanwhile);
    silent: never answer;
    id_key: where the request id goes (see ID_KEYS);
    reply: a dict (or a function of the request returning one) sent instead of the
    answer built from the state; the id is still added by `id_key`.
    """

    delay: float = 0.0
    silent: bool = False
    id_key: Optional[str] = "request_id"
    reply: Optional[CustomReply] = None


class FakeAddin(PeerClient):
    """The add-in of one workbook, connected as client type "addin" with the workbook id."""

    client_type = "addin"

    def __init__(
        self,
        base_url: str,
        workbook_id: str,
        name: Optional[str] = None,
        platform: Optional[str] = None,
        modules: Optional[Dict[str, str]] = None,
        functions: Optional[List[dict]] = None,
        packages: Optional[List[dict]] = None,
        python_paths: Optional[List[str]] = None,
        events: Optional[Dict[str, Any]] = None,
        extra_query: Optional[Dict[str, str]] = None,
    ) -> None:
        super().__init__(base_url, workbook_id, {"name": name, "platform": platform, **(extra_query or {})})
        self.modules: Dict[str, str] = dict(modules or {})
        self.functions: List[dict] = list(functions or [])
        self.packages: List[dict] = list(packages or [])
        self.python_paths: List[str] = list(python_paths or [])
        self.events: Dict[str, Any] = {
            "events_registered": {},
            "com_events_registered": {},
            "events_definition": {},
            "events_tree": {},
            **(events or {}),
        }
        self.scripts: Dict[str, ReplyScript] = {}
        self.default_script = ReplyScript()

    @property
    def workbook_id(self) -> str:
        return self.client_id

    def script(self, request_type: str, **settings: Any) -> ReplyScript:
        """Set how `request_type` is answered, e.g. ``script("get_modules_request", delay=2.0)``."""
        if request_type not in REPLY_TYPES:
            raise ValueError("unknown request type %r" % request_type)
        script = ReplyScript(**settings)
        if script.id_key not in ID_KEYS:
            raise ValueError("id_key must be one of %r" % (ID_KEYS,))
        self.scripts[request_type] = script
        return script

    # --- answering ----------------------------------------------------------
    async def on_message(self, message: dict) -> None:
        request_type = message.get("type")
        if request_type not in REPLY_TYPES:
            return
        script = self.scripts.get(request_type, self.default_script)
        if script.silent:
            return
        if script.delay > 0:
            await asyncio.sleep(script.delay)
        if script.reply is None:
            body = self._answer(request_type, message)
        elif callable(script.reply):
            body = script.reply(message)
        else:
            body = copy.deepcopy(script.reply)
        reply = {"type": REPLY_TYPES[request_type], **body}
        _add_request_id(reply, message, script.id_key)
        await self.send(reply)

    def _answer(self, request_type: str, request: dict) -> Dict[str, Any]:
        """The reply body built from (and acting on) the workbook state."""
        name = request.get("module_name")
        if request_type == "get_modules_request":
            return {"modules": dict(self.modules)}
        if request_type == "get_functions_request":
            return {"functions": copy.deepcopy(self.functions)}
        if request_type == "get_packages_request":
            return {"packages": copy.deepcopy(self.packages), "python_paths": list(self.python_paths)}
        if request_type == "get_events_request":
            return copy.deepcopy(self.events)
        if request_type == "save_module_request":
            self.modules[name] = request.get("code", "")
            return {"success": True}
        if request_type == "load_module_request":
            return {"module_name": name, "code": self.modules.get(name)}
        if request_type == "delete_module_request":
            self.modules.pop(name, None)
            return {"success": True}
        if request_type == "register_handler_request":
            self._register(request)
            return {"success": True}
        self._unregister(request)
        return {"success": True}

    def _registry(self, request: dict) -> Dict[str, Any]:
        key = "com_events_registered" if request.get("is_com") else "events_registered"
        return self.events.setdefault(key, {})

    def _register(self, request: dict) -> None:
        entry = self._registry(request).setdefault(
            request.get("object_id"), {"ObjectType": request.get("object_type"), "events": {}}
        )
        entry["events"][request.get("event_name")] = {
            "module_name": request.get("module_name"),
            "function_name": request.get("function_name"),
        }

    def _unregister(self, request: dict) -> None:
        entry = self._registry(request).get(request.get("object_id"))
        if entry is not None:
            entry.get("events", {}).pop(request.get("event_name"), None)


def _add_request_id(reply: dict, request: dict, id_key: Optional[str]) -> None:
    request_id = request.get("request_id") or request.get("requestId")
    if id_key in ("request_id", "both"):
        reply["request_id"] = request_id
    if id_key in ("requestId", "both"):
        reply["requestId"] = request_id
