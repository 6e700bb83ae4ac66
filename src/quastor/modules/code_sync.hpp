// The code sync before function calls: brings a workbook's kernel up to date
// with the module cache by sending it, as "update_module", every module whose
// code changed since the sync last delivered it to that same kernel.
#pragma once

#include <nanobind/nanobind.h>

#include "bridge/task.hpp"

namespace quastor {

namespace nb = nanobind;
class ConnectionManager;

// Sends the workbook's changed, non-empty modules to its kernel, in the
// cache's order, each send finished before the sync returns. Modules are
// recorded as delivered only while the kernel that got them stays connected.
bridge::Task<> full_code_sync(nb::object workbook_id);

// Forgets what the sync delivered to the workbook's kernel, so that the next
// sync sends every module. Call it whenever the workbook's kernel goes away:
// when it disconnects, is terminated, or is killed and restarted.
void forget_synced_hashes(ConnectionManager &mgr, nb::handle workbook_id);

}  // namespace quastor
