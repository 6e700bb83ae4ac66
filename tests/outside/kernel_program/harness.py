"""Runs the kernel program as a real child process against a test WebSocket server."""

from __future__ import annotations

import itertools
import json
import os
import subprocess
import sys
from contextlib import asynccontextmanager
from pathlib import Path
from typing import AsyncIterator, Dict, List, Optional

from support import ScriptServer, ServerConnection
from support.waiting import wait_until
import vexolt_master

# Folder that holds the vexolt_master package, put on the child's PYTHONPATH.
PYTHON_DIR = Path(vexolt_master.__file__).resolve().parents[1]

# Seconds the kernel gets to start, connect, answer or exit.
KERNEL_TIMEOUT = 30.0

_request_ids = itertools.count(1)


class KernelProcess:
    """One kernel child process; its output goes to files so it can never block on a full pipe."""

    def __init__(self, folder: Path, workbook_id: str, port: int, connection_args: str = "{}",
                 env: Optional[Dict[str, str]] = None) -> None:
        self.stdout_path = folder / ("kernel-%s.out" % workbook_id)
        self.stderr_path = folder / ("kernel-%s.err" % workbook_id)
        environment = dict(os.environ)
        environment["PYTHONPATH"] = os.pathsep.join(filter(None, [str(PYTHON_DIR), environment.get("PYTHONPATH")]))
        environment["VEXOLT_KERNEL_LOG_LEVEL"] = "DEBUG"
        environment.update(env or {})
        self.command = [sys.executable, "-m", "vexolt_master.python_server", workbook_id, str(port), connection_args]
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.process = subprocess.Popen(self.command, stdout=out, stderr=err, stdin=subprocess.DEVNULL,
                                            env=environment, cwd=str(folder))

    def stderr_text(self) -> str:
        return self.stderr_path.read_text(errors="replace")

    async def wait_exit(self, timeout: float = KERNEL_TIMEOUT) -> int:
        await wait_until(lambda: self.process.poll() is not None,
                         lambda: "the kernel to exit; stderr:\n%s" % self.stderr_text(), timeout)
        return self.process.returncode

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait(KERNEL_TIMEOUT)


class KernelSession:
    """The broker's side of one kernel connection, with helpers for the usual messages."""

    def __init__(self, process: KernelProcess, connection: ServerConnection, workbook_id: str) -> None:
        self.process = process
        self.connection = connection
        self.workbook_id = workbook_id

    async def send(self, message: dict) -> None:
        await self.connection.send(message)

    async def load(self, module_name: str, code: str) -> None:
        await self.send({"type": "update_module", "workbook_id": self.workbook_id, "module_name": module_name, "code": code})

    async def start_call(self, module_name: str, function_name: str, args: Optional[list] = None, message_type: str = "custom_function_call", **extra) -> str:
        request_id = "req-%d" % next(_request_ids)
        message = {"type": message_type, "module_name": module_name, "function_name": function_name,
                   "args": [] if args is None else args, "request_id": request_id, "workbook_id": self.workbook_id}
        message.update(extra)
        await self.send(message)
        return request_id

    async def reply_to(self, request_id: str, types=("execution_result", "execution_error"), timeout: float = KERNEL_TIMEOUT) -> dict:
        try:
            return await self.connection.wait_for(None, lambda m: m.get("type") in types and m.get("request_id") == request_id, timeout)
        except AssertionError as error:
            raise AssertionError("%s\nkernel stderr:\n%s" % (error, self.process.stderr_text())) from None

    async def call(self, module_name: str, function_name: str, args: Optional[list] = None) -> dict:
        return await self.reply_to(await self.start_call(module_name, function_name, args))

    async def wait_for(self, message_type, predicate=None, timeout: float = KERNEL_TIMEOUT) -> dict:
        return await self.connection.wait_for(message_type, predicate, timeout)


@asynccontextmanager
async def kernel_session(folder: Path, workbook_id: str = "wb1", connection_args: str = "{}",
                         env: Optional[Dict[str, str]] = None) -> AsyncIterator[KernelSession]:
    """A test server, a kernel started against it (with `env` added to its environment), and the accepted kernel connection."""
    async with ScriptServer() as server:
        process = KernelProcess(folder, workbook_id, server.port, connection_args, env)
        try:
            try:
                connection = await server.accept(KERNEL_TIMEOUT)
            except AssertionError as error:
                raise AssertionError("%s\nkernel stderr:\n%s" % (error, process.stderr_text())) from None
            yield KernelSession(process, connection, workbook_id)
        finally:
            process.stop()


def join_chunks(messages: List[dict]) -> dict:
    """The message carried by the "chunk" pieces among `messages` (one chunked message expected)."""
    pieces = sorted((m for m in messages if m.get("type") == "chunk"), key=lambda m: m["chunk_index"])
    assert pieces and len(pieces) == pieces[0]["total_chunks"], "incomplete chunked message"
    assert len({piece["chunk_id"] for piece in pieces}) == 1
    return json.loads("".join(piece["data"] for piece in pieces))


def chunk_pieces(message: dict, size: int) -> List[dict]:
    """`message` cut into "chunk" pieces of `size` characters, the way the broker sends large messages."""
    text = json.dumps(message)
    total = (len(text) + size - 1) // size
    return [
        {"type": "chunk", "chunk_id": "c0ffee00-0000-4000-8000-000000000001", "chunk_index": index,
         "total_chunks": total, "data": text[index * size:(index + 1) * size], "original_type": message["type"]}
        for index in range(total)
    ]
