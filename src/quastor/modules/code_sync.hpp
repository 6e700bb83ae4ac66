// The code sync before function calls: brings a workbook's kernel up to date
// with the module cache by sending it, as "update_module", every module whose
// code changed since the sync last delivered it to that same kernel. What it
// delivered (ConnectionManager::_synced_hashes) is written only here.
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
// sync sends every module. Registered as a step of a kernel's going (see
// core/peer_events.hpp): it disconnects, is terminated, or is killed and
// restarted.
void forget_synced_hashes(ConnectionManager &mgr, nb::handle workbook_id);

// Forgets what the sync delivered of one module (the IDE deleted it), so that
// a module saved again under the name is sent again.
void forget_synced_module(ConnectionManager &mgr, nb::handle workbook_id, nb::handle module_name);

}  // namespace quastor
