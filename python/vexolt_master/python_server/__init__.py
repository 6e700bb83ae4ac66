"""Kernel program: runs one workbook's Python modules for the broker.

Started by the broker as
``python -m vexolt_master.python_server <workbook id> <port> <connection arguments JSON>``,
it connects back to ws://127.0.0.1:<port>/ws/kernel/<workbook id>, keeps the
workbook's modules importable, runs the spreadsheet function, event and
streaming calls that the broker forwards, and sends back their results and
the standard output of the user code.

Every reply stays within what the broker takes: a reply carries at most the
last ``executor.MAX_LOG_CHARS`` characters of the call's printed output, and a
result whose message would pass ``executor.MAX_MESSAGE_CHARS`` characters is
answered with the call's error instead. The environment variables
VEXOLT_KERNEL_MAX_LOG_CHARS and VEXOLT_KERNEL_MAX_MESSAGE_CHARS set the two at
start-up; VEXOLT_KERNEL_LOG_LEVEL sets the level of the kernel's own log.

Layout (one responsibility per module):

- ``command_line``: parsing of the three arguments;
- ``connection``: the WebSocket connection, thread-safe sending;
- ``chunking``: cutting large outgoing messages and reassembling incoming pieces;
- ``module_store``: the workbook's modules as importable Python modules;
- ``search_paths``: changes of ``sys.path`` and unloading of package modules;
- ``values``: conversion of call results into JSON values;
- ``stdout_forwarder``: standard output (and user-code standard error) as messages;
- ``executor``: running the calls on worker threads and building the replies;
- ``kernel``: the message dispatch and the program's life cycle.
"""

from .kernel import run_kernel

__all__ = ["run_kernel"]
