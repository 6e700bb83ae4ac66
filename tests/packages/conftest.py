"""Fixtures of the package installation tests.

The workflow runs on the shared broker's event loop.  Its peers are recording
sockets registered in the broker's connection table under a fresh workbook id
(kernel and add-in) and a fresh IDE id, so a test sees every message of its
run, in order, without any connect-time work of real connections mixing in.
"""

from __future__ import annotations

import asyncio
import json
from dataclasses import dataclass, field
from typing import Any, List, Optional, Tuple

import pytest

from support.ids import new_id
from support.package_factory import make_sdist, make_wheel, use_package_manager


class RecordingSocket:
    """Records each message as the peer would receive it (a JSON copy, keys in order)."""

    def __init__(self, log: List[Tuple[str, dict]], peer: str):
        self.log = log
        self.peer = peer
        self.hold: Optional[Any] = None  # predicate: messages it accepts wait for `released`
        self.released: Optional[asyncio.Event] = None
        self.fail: Optional[Any] = None  # predicate: messages it accepts make the send fail

    async def send_json(self, message):
        if self.fail is not None and self.fail(message):
            raise ConnectionError("the peer went away")
        self.log.append((self.peer, json.loads(json.dumps(message))))
        if self.hold is not None and self.hold(message):
            self.released = asyncio.Event()
            await self.released.wait()


@dataclass
class Peers:
    workbook_id: str
    log: List[Tuple[str, dict]] = field(default_factory=list)
    sockets: dict = field(default_factory=dict)

    def messages(self, peer: Optional[str] = None, type_: Optional[str] = None) -> List[dict]:
        return [m for p, m in self.log if (peer is None or p == peer) and (type_ is None or m.get("type") == type_)]

    def progress(self) -> List[Tuple[Any, Any]]:
        """(output_type, message) of every "pip_output" line."""
        return [(m.get("output_type"), m["message"]) for m in self.messages("ide", "pip_output")]


@pytest.fixture
def peers(broker):
    found = Peers(new_id("wb"))
    ide_id = new_id("ide")
    for peer in ("kernel", "addin", "ide"):
        found.sockets[peer] = RecordingSocket(found.log, peer)
    keys = {"kernel": found.workbook_id, "addin": found.workbook_id, "ide": ide_id}

    def register():
        for peer, key in keys.items():
            broker.manager.active_connections[peer][key] = found.sockets[peer]

    def unregister():
        for peer, key in keys.items():
            broker.manager.active_connections[peer].pop(key, None)

    broker.call(register)
    yield found
    broker.call(unregister)


@pytest.fixture
def tables(broker, peers):
    """Reads and writes the manager's package tables for the test's workbook on the broker loop."""

    class Tables:
        def set(self, table: str, value: Any) -> None:
            broker.call(lambda: getattr(broker.manager, table).__setitem__(peers.workbook_id, value))

        def get(self, table: str, default: Any = None) -> Any:
            return broker.call(lambda: getattr(broker.manager, table).get(peers.workbook_id, default))

        def has(self, table: str) -> bool:
            return broker.call(lambda: peers.workbook_id in getattr(broker.manager, table))

    return Tables()


@pytest.fixture
def install(broker, peers):
    """Runs the installation of the test's workbook to its end."""

    def run(timeout: float = 120.0):
        return broker.run(broker.quastor.handle_workbook_packages_install(peers.workbook_id), timeout)

    return run


@pytest.fixture(scope="session")
def distributions(tmp_path_factory):
    """A folder of made distributions for pip's --find-links (see package_factory)."""
    folder = tmp_path_factory.mktemp("distributions")
    make_wheel(folder, "vxalpha", "1.0", requires=["vxgamma==2.0"], extras={"fast": ["vxbeta==1.0"]},
               summary="Alpha for tests")
    make_wheel(folder, "vxbeta", "1.0")
    make_wheel(folder, "vxgamma", "2.0", requires=["iniconfig"])
    make_wheel(folder, "vxbase", "1.0")
    make_wheel(folder, "iniconfig", "0.0.1")
    make_sdist(folder, "vxneeds", "1.0", "import vxbase  # the build needs its dependency importable",
               requires=["vxbase==1.0"])
    make_sdist(folder, "vxbroken", "1.0", 'raise RuntimeError("vxbroken cannot be built")')
    # Tells the test its pid through the file named by VXSLOW_PID_FILE, then hangs.
    make_sdist(folder, "vxslow", "1.0",
               "import os, time\nopen(os.environ['VXSLOW_PID_FILE'], 'w').write(str(os.getpid()))\ntime.sleep(600)")
    return folder


@pytest.fixture
def package_manager(broker, monkeypatch, tmp_path, distributions, isolated_pip):
    """A real PackageManager rooted in the test's folder, in place of the broker's `package_manager`."""
    return use_package_manager(broker, monkeypatch, tmp_path / "home", distributions)
