"""Stopping the real host with a signal: Ctrl+C (SIGINT) from a terminal, SIGTERM from a service manager.

The host ends after uvicorn's clean shutdown, without a traceback, and with
the exit status uvicorn's own command line has on the same signal. That
command line, run on the same installed uvicorn, is the measure: uvicorn
releases differ in what a stopped server does with the signal afterwards.
"""

import signal

import httpx
import pytest

from support.host_process import SERVING_LINE, HostProcess
from support.waiting import WAIT

from .outside_helpers import output_to_end

# uvicorn's start line when it binds the port itself, as its command line does.
UVICORN_SERVING_LINE = r"Uvicorn running on http://(\S+):(\d+)"
FINISHED = "Finished server process"

# `python -m uvicorn __main__:app ...`, serving an application that answers
# every request with 204 and takes part in the lifespan, as the host does.
UVICORN_COMMAND_LINE = """
import uvicorn


async def app(scope, receive, send):
    if scope["type"] == "http":
        await send({"type": "http.response.start", "status": 204, "headers": []})
        await send({"type": "http.response.body", "body": b""})
        return
    while True:
        message = await receive()
        await send({"type": message["type"] + ".complete"})
        if message["type"] == "lifespan.shutdown":
            return


uvicorn.main()
"""


def stop_with(process: HostProcess, serving_line: str, signum: int):
    """Sends `signum` once the server serves; returns its exit status and all it printed."""
    try:
        port = int(process.wait_for_line(serving_line).group(2))
        # An answered request shows that uvicorn is past its start-up: a signal
        # during start-up makes some uvicorn releases skip their shutdown.
        httpx.get("http://127.0.0.1:%d/" % port, timeout=WAIT).raise_for_status()
        process.process.send_signal(signum)
        status = process.process.wait(timeout=WAIT)
    finally:
        process.stop()
    return status, output_to_end(process)


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_a_signal_ends_the_host_quietly_after_its_clean_shutdown(tmp_path, signum):
    runner = tmp_path / "uvicorn_command_line.py"
    runner.write_text(UVICORN_COMMAND_LINE)
    uvicorn = HostProcess(["__main__:app", "--host", "127.0.0.1", "--port", "0"], home=tmp_path, runner=runner)
    expected_status, _ = stop_with(uvicorn, UVICORN_SERVING_LINE, signum)

    host = HostProcess(["--host", "127.0.0.1", "--port", "0"], home=tmp_path)
    status, output = stop_with(host, SERVING_LINE, signum)

    assert "Traceback" not in output, output
    assert FINISHED in output, output
    assert status == expected_status, "exit status %s, uvicorn's command line gives %s; printed:\n%s" % (
        status, expected_status, output)
