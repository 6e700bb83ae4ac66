"""The kernel's command line: workbook id, broker port, connection arguments."""

from __future__ import annotations

import json
import logging
from dataclasses import dataclass, field
from typing import Dict, List

logger = logging.getLogger("vexolt_master.python_server")

USAGE = "usage: python -m vexolt_master.python_server <workbook id> <port> <connection arguments JSON>"

# Host the kernel connects to: the broker always runs on the same machine.
BROKER_HOST = "127.0.0.1"


class UsageError(ValueError):
    """The command line cannot be used; the text says why."""


@dataclass(frozen=True)
class KernelOptions:
    workbook_id: str
    port: int
    connection_args: Dict[str, object] = field(default_factory=dict)

    @property
    def url(self) -> str:
        # No query parameters: the broker keeps the add-in's connection record
        # under the workbook id, and a kernel that sent parameters would
        # replace it.
        return "ws://%s:%d/ws/kernel/%s" % (BROKER_HOST, self.port, self.workbook_id)


def parse_command_line(argv: List[str]) -> KernelOptions:
    """Read the three arguments; raise UsageError for a workbook id or port that cannot work.

    Connection arguments that are not a JSON object only cost the kernel the
    information they carry, so they are replaced by an empty map with a warning.
    """
    if len(argv) < 2:
        raise UsageError("expected a workbook id and a port\n" + USAGE)
    workbook_id = argv[0].strip()
    if not workbook_id:
        raise UsageError("the workbook id is empty\n" + USAGE)
    if "/" in workbook_id or "?" in workbook_id or "#" in workbook_id:
        raise UsageError("the workbook id %r cannot be part of a URL path" % workbook_id)
    port = _parse_port(argv[1])
    connection_args = _parse_connection_args(argv[2] if len(argv) > 2 else "{}")
    return KernelOptions(workbook_id, port, connection_args)


def _parse_port(text: str) -> int:
    try:
        port = int(text, 10)
    except ValueError:
        raise UsageError("the port %r is not a decimal number" % text) from None
    if not 0 < port < 65536:
        raise UsageError("the port %d is outside 1..65535" % port)
    return port


def _parse_connection_args(text: str) -> Dict[str, object]:
    try:
        value = json.loads(text)
    except ValueError as error:
        logger.warning("Ignoring connection arguments that are not JSON: %s", error)
        return {}
    if not isinstance(value, dict):
        logger.warning("Ignoring connection arguments that are not a JSON object")
        return {}
    return value
