"""Scriptable stand-ins for the broker's peers, used by the end-to-end tests.

- `FakeAddin`: a workbook's add-in that answers the broker's requests from scriptable state;
- `FakeKernel`: a workbook's kernel that can answer function calls;
- `FakeIde`: the IDE connection;
- `MessageRecorder`: the shared recording and waiting of received messages;
- `ScriptServer`: a bare WebSocket server for tests that play the broker's side by hand.

All are asyncio objects: create and use them inside one running event loop
(``asyncio.run`` in a plain test function).
"""

from .fake_addin import FakeAddin, ReplyScript
from .fake_ide import FakeIde
from .fake_kernel import CallAnswer, FakeKernel
from .peer_client import PeerClient
from .recording import MessageRecorder
from .script_server import ScriptServer, ServerConnection

__all__ = [
    "CallAnswer",
    "FakeAddin",
    "FakeIde",
    "FakeKernel",
    "MessageRecorder",
    "PeerClient",
    "ReplyScript",
    "ScriptServer",
    "ServerConnection",
]
