/*
 * Makes the manager's per-client-type connection tables and supports the cyclic garbage collector:
 * traverse reports each Python object the manager holds, and clear breaks the cycle through the
 * result batcher.
 */
#include "quastor/core/connection_manager.hpp"

namespace quastor {

ConnectionManager::ConnectionManager() {
    // Each of the four client types starts with its own empty id-to-socket dict, before any peer
    // of that type connects.
    for (const char *client_type : {"addin", "ide", "kernel", "inspector"})
        active_connections[client_type] = nb::dict();
}

int ConnectionManager::traverse(visitproc visit, void *arg) const {
    // Py_VISIT skips null handles and returns the visitor's non-zero result at once, ending the
    // walk; chunk_bytes_buffered is a plain integer and is not visited.
    for (nb::handle held :
         {nb::handle(active_connections), nb::handle(kernel_processes), nb::handle(client_names),
          nb::handle(client_args), nb::handle(workbook_modules), nb::handle(_pending_requests),
          nb::handle(_synced_hashes), nb::handle(workbook_tree), nb::handle(event_definitions),
          nb::handle(registered_handlers), nb::handle(win32_workbook_tree),
          nb::handle(win32_event_definitions), nb::handle(win32_registered_handlers),
          nb::handle(published_functions), nb::handle(_pending_function_executions),
          nb::handle(workbook_packages), nb::handle(workbook_resolved_deps),
          nb::handle(workbook_package_paths), nb::handle(workbook_pip_outputs),
          nb::handle(workbook_installed_packages), nb::handle(package_errors), nb::handle(package_stderr),
          nb::handle(workbook_python_paths), nb::handle(_result_batcher), nb::handle(_chunk_buffers),
          nb::handle(_running_streams), nb::handle(_ended_streams), nb::handle(pending_request_peers),
          nb::handle(sync_hash_owners), nb::handle(_chunk_progress), nb::handle(_refused_chunk_ids)})
        Py_VISIT(held.ptr());
    return 0;
}

// Assigning None releases the manager's reference to the batcher while leaving every table dict in
// place.
void ConnectionManager::clear() { _result_batcher = nb::none(); }

}  // namespace quastor
