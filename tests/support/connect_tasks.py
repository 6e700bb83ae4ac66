"""The broker's connect-time work, which many tests switch off.

Each kind of peer has a module function the broker runs when one connects; a
test that drives the workbook state itself sets them to None, so the
connect-time work does not ask the add-in for its whole state, push modules
to the kernel or replace the module cache under the test.
"""

CONNECT_TASKS = ("on_addin_coonection", "on_ide_connection", "on_kernel_connection")
