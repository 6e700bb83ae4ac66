"""A fake IDE peer: records what the broker sends to the IDE."""

from __future__ import annotations

from typing import Dict, Optional

from .peer_client import PeerClient

IDE_CLIENT_ID = "main_ide"


class FakeIde(PeerClient):
    """The IDE connection, client type "ide" with client id "main_ide"."""

    client_type = "ide"

    def __init__(self, base_url: str, client_id: str = IDE_CLIENT_ID, query: Optional[Dict[str, object]] = None) -> None:
        super().__init__(base_url, client_id, query)
