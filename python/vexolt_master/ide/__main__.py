"""Open the IDE window: ``python -m vexolt_master.ide [--host HOST] [--port PORT]``.

When the connection client library is available the window is connected to
the broker through it; otherwise the window opens without a connection and a
warning is logged.
"""
from __future__ import annotations

import argparse
import logging
import sys
from typing import Any, List, Optional

from PySide6.QtWidgets import QApplication

from ..logging_config import configure_logging
from .gui.main_window import MainWindow
from .gui.output_level import OutputLevel

logger = logging.getLogger("vexolt_master.ide")

CLIENT_CLASS_NAME = "Tiven"


def _parse_args(argv: Optional[List[str]]) -> argparse.Namespace:
    parser = argparse.ArgumentParser(prog="python -m vexolt_master.ide", description="Vexolt IDE")
    parser.add_argument("--host", default="localhost", help="broker host (default: localhost)")
    parser.add_argument("--port", type=int, default=8000, help="broker port (default: 8000)")
    return parser.parse_args(argv)


def create_client(window: MainWindow, host: str, port: int) -> Any:
    """Build the connection client for `window`, or return None when there is none."""
    try:
        from .gui import tiven
    except ImportError as exc:
        logger.warning("[IDE] Connection client not available (%s); running without a connection", exc)
        return None
    client_class = getattr(tiven, CLIENT_CLASS_NAME, None)
    if client_class is None:
        logger.warning("[IDE] Connection client module has no %s class; running without a connection",
                       CLIENT_CLASS_NAME)
        return None
    try:
        return client_class(window, host, port)
    except Exception:
        logger.exception("[IDE] Could not create the connection client; running without a connection")
        return None


def main(argv: Optional[List[str]] = None) -> int:
    args = _parse_args(argv)
    # The package's own set-up, which the connection client's logger also asks
    # for: one console handler, whatever configures logging first.
    configure_logging()
    app = QApplication.instance() or QApplication(sys.argv[:1])
    window = MainWindow()
    client = create_client(window, args.host, args.port)
    if client is None:
        window.log_to_console("No connection client: the IDE is not connected", "#ff6b6b", level=OutputLevel.SIMPLE)
    else:
        window.client = client
        app.aboutToQuit.connect(client.stop)
        client.start()
    window.show()
    return app.exec()


if __name__ == "__main__":
    sys.exit(main())
