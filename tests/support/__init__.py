"""What the tests of every folder share: the real host with the broker, scriptable stand-ins for its peers,
and the helpers built on them, each defined once here.

Peers (asyncio objects: create and use them inside one running event loop,
``asyncio.run`` in a plain test function):

- `FakeAddin`: a workbook's add-in that answers the broker's requests from scriptable state;
- `FakeKernel`: a workbook's kernel that can answer function calls;
- `FakeIde`: the IDE connection;
- `MessageRecorder`: the shared recording and waiting of received messages;
- `ScriptServer`: a bare WebSocket server for tests that play the broker's side by hand (or a peer
  that never answers).

Modules: `broker_server` (the host in a thread), `peers` (peers connected and
greeted), `ids` (fresh ids), `waiting` (the one bounded wait and calls on the
broker's loop), `log_watch` (log records), `messages` (filters and an order
marker), `calls` (spreadsheet calls and their results), `handlers` (calling a
handler directly), `sockets` (socket stand-ins), `connect_tasks` (the
connect-time work), `addin_requests`, `stand_ins` (kernel processes),
`package_factory` (distributions for offline installs), `host_process`,
`raw_http`, `stuck_peer`, `peer_process` (readers and a flooder in processes
of their own).

`ide/` holds what code that drives the IDE window needs (Qt): the recording
window, message boxes closed as they open, and the bounded wait that keeps
Qt's event loop running. `selftest/` tests these helpers.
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
