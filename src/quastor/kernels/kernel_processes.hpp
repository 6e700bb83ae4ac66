// Kernel processes: each workbook's code runs in the kernel program, a child
// process of the broker that connects back to the endpoint as the workbook's
// "kernel". The processes are filed in ConnectionManager::kernel_processes,
// which only these operations write. Plain calls on the event loop's thread.
#pragma once

#include <nanobind/nanobind.h>

namespace quastor {

namespace nb = nanobind;
class ConnectionManager;

// `spawn_kernel`: starts the workbook's kernel and files its handle; None
// when the id is invalid or the process cannot be started.
nb::object spawn_kernel(ConnectionManager &mgr, nb::object workbook_id);

// `terminate_kernel`: asks the workbook's kernel to end and forgets it;
// nothing without one.
void terminate_kernel(ConnectionManager &mgr, nb::object workbook_id);

// `kill_and_restart_kernel`: ends the workbook's kernel by force, forgets it
// and its connection, and starts a new one (blocking the event loop for at
// least 0.5 s); true when the new kernel process was started.
bool kill_and_restart_kernel(ConnectionManager &mgr, nb::object workbook_id);

// Starts the workbook's kernel unless one is connected or starting (started
// and not connected yet: another start would end it); true when a kernel
// process was started. A failed start is logged as a warning.
bool start_kernel_unless_running(ConnectionManager &mgr, nb::object workbook_id);

}  // namespace quastor
