"""Entry point: ``python -m vexolt_master.python_server <workbook id> <port> <args JSON>``."""

import os
import sys

from .kernel import main


def _exit_now(code: int) -> None:
    # Calls run on daemon worker threads, but user code may have started
    # non-daemon threads of its own; a normal interpreter shutdown would wait
    # for them and leave a kernel behind that the broker considers gone.
    # Flush the real streams, then leave at once.
    for stream in (sys.__stdout__, sys.__stderr__):
        try:
            if stream is not None:
                stream.flush()
        except (OSError, ValueError):
            pass
    os._exit(code)


if __name__ == "__main__":
    _exit_now(main(sys.argv[1:]))
