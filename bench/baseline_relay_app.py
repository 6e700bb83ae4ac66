"""The baseline for the relay and function-call benchmarks: a minimal FastAPI
endpoint on the same uvicorn set-up that does nothing but forward what an
add-in sends to the kernel of the same id, and what a kernel sends to the
add-in of the same id (JSON in, JSON out, like the broker).

With a second argument, the relay holds each message from a kernel that many
seconds before it forwards it, the way the broker holds function results for
its coalescing delay.

Run: python bench/baseline_relay_app.py PORT [KERNEL_DELAY]
"""

from __future__ import annotations

import asyncio
import sys

import uvicorn
from fastapi import FastAPI, WebSocket, WebSocketDisconnect

app = FastAPI()
sockets = {}
KERNEL_DELAY = float(sys.argv[2]) if len(sys.argv) > 2 else 0.0


@app.websocket("/ws/{client_type}/{client_id}")
async def relay(websocket: WebSocket, client_type: str, client_id: str):
    await websocket.accept()
    sockets[(client_type, client_id)] = websocket
    await websocket.send_json({"type": "ping"})
    try:
        while True:
            message = await websocket.receive_json()
            peer = {"addin": "kernel", "kernel": "addin"}.get(client_type)
            if peer == "addin" and KERNEL_DELAY:
                asyncio.ensure_future(forward_later(peer, client_id, message))
                continue
            target = sockets.get((peer, client_id))
            if target is not None:
                await target.send_json(message)
    except WebSocketDisconnect:
        sockets.pop((client_type, client_id), None)


async def forward_later(peer: str, client_id: str, message: dict) -> None:
    await asyncio.sleep(KERNEL_DELAY)
    target = sockets.get((peer, client_id))
    if target is not None:
        await target.send_json(message)


if __name__ == "__main__":
    uvicorn.run(app, host="127.0.0.1", port=int(sys.argv[1]), log_level="warning")
