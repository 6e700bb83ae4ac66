"""The baseline for the relay benchmark: a minimal FastAPI endpoint on the same
uvicorn set-up that does nothing but forward what an add-in sends to the kernel
of the same id (JSON in, JSON out, like the broker).

Run: python bench/baseline_relay_app.py PORT
"""

from __future__ import annotations

import sys

import uvicorn
from fastapi import FastAPI, WebSocket, WebSocketDisconnect

app = FastAPI()
sockets = {}


@app.websocket("/ws/{client_type}/{client_id}")
async def relay(websocket: WebSocket, client_type: str, client_id: str):
    await websocket.accept()
    sockets[(client_type, client_id)] = websocket
    await websocket.send_json({"type": "ping"})
    try:
        while True:
            message = await websocket.receive_json()
            if client_type == "addin":
                target = sockets.get(("kernel", client_id))
                if target is not None:
                    await target.send_json(message)
    except WebSocketDisconnect:
        sockets.pop((client_type, client_id), None)


if __name__ == "__main__":
    uvicorn.run(app, host="127.0.0.1", port=int(sys.argv[1]), log_level="warning")
