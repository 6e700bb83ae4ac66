"""The broker's connect-time work, which many tests switch off, and what it sends.

Each kind of peer has a module function the broker runs when one connects; a
test that drives the workbook state itself sets them to None, so the
connect-time work does not ask the add-in for its whole state, push modules
to the kernel or replace the module cache under the test.
"""

CONNECT_TASKS = ("on_addin_coonection", "on_ide_connection", "on_kernel_connection")

# What the IDE receives about one workbook, in this order.
INFO_TYPES = ["event_manager_state", "published_functions_state", "workbook_packages_update", "workbook_connected"]
# The add-in's four requests when it connects, in this order.
REQUEST_TYPES = ["get_modules_request", "get_functions_request", "get_packages_request", "get_events_request"]
