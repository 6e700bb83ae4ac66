// The broker's single state object: the connection registry, every
// per-workbook table, the pending requests, the chunk buffers and the kernel
// processes. Tables are Python dicts and lists: peers and the outside package
// module read and write them directly, and the broker relies on their
// identity, insertion order and Python truth.
//
// The operations are grouped by responsibility; each group lives in its own
// source file (named beside each group below).
#pragma once

#include <nanobind/nanobind.h>

#include "bridge/task.hpp"

namespace quastor {

namespace nb = nanobind;
using bridge::Task;

class ConnectionManager {
  public:
    ConnectionManager();

    // --- Tables, in the order the constructor creates them -----------------
    nb::dict active_connections;          // client type -> client id -> socket
    nb::dict kernel_processes;            // workbook id -> kernel process handle
    nb::dict client_names;                // client id -> display name
    nb::dict client_args;                 // client id -> connection arguments
    nb::dict workbook_modules;            // workbook id -> module name -> source
    nb::dict _pending_requests;           // request id -> future
    nb::dict _synced_hashes;              // workbook id -> module name -> code hash
    nb::dict workbook_tree;               // workbook id -> object tree
    nb::dict event_definitions;           // workbook id -> event definitions
    nb::dict registered_handlers;         // workbook id -> (object id, event) -> handler
    nb::dict win32_workbook_tree;         // workbook id -> COM object tree
    nb::dict win32_event_definitions;     // workbook id -> COM event definitions
    nb::dict win32_registered_handlers;   // workbook id -> (object id, event) -> handler
    nb::dict published_functions;         // workbook id -> published function entries
    nb::dict _pending_function_executions;// request id -> workbook id
    nb::dict workbook_packages;           // workbook id -> package entries
    nb::dict workbook_resolved_deps;      // workbook id -> resolved dependencies
    nb::dict workbook_package_paths;      // workbook id -> install paths given to the kernel
    nb::dict workbook_pip_outputs;        // kept for the package module
    nb::dict workbook_installed_packages; // workbook id -> packages as last installed
    nb::dict package_errors;              // workbook id -> direct package -> error texts
    nb::dict package_stderr;              // workbook id -> package key -> stderr lines
    nb::dict workbook_python_paths;       // workbook id -> extra import paths
    nb::object _result_batcher;           // ResultBatcher(self)
    nb::dict _chunk_buffers;              // sender client id -> chunk id -> buffer

    // Not part of the shared tables: request id -> (future, client type, client
    // id) of each pending request, so that only the addressed peer's reply
    // completes it.
    nb::dict pending_request_peers;

    // --- Registry and sending (state/registry.cpp) ---------------------------
    Task<> connect(nb::object client_type, nb::object client_id, nb::object websocket,
                   nb::object name, nb::object connection_args);
    void disconnect(nb::object client_type, nb::object client_id);
    nb::object get_connection(nb::object client_type, nb::object client_id);
    Task<> send_message(nb::object client_type, nb::object client_id, nb::object message);
    Task<> send_to_ide(nb::object message);
    Task<> send_to_addin(nb::object workbook_id, nb::object message);
    Task<> send_to_kernel(nb::object workbook_id, nb::object message);
    Task<> broadcast(nb::object client_type, nb::object message);

    // True when some connection of any client type is registered under the id.
    bool has_any_connection(nb::handle client_id) const;

    // --- Request and reply matching (core/request_matching.cpp) --------------
    Task<nb::object> send_and_wait_response(nb::object client_type, nb::object client_id,
                                            nb::object message, nb::object timeout);
    bool handle_response(nb::object message);

    // --- Chunked messages (core/chunking.cpp) --------------------------------
    Task<nb::object> _handle_chunk_message(nb::object client_type, nb::object client_id,
                                           nb::object message);
    Task<> send_message_with_chunking(nb::object client_type, nb::object client_id,
                                      nb::object message);
    Task<> _send_chunked_to_client(nb::object websocket, nb::object raw_json,
                                   nb::object original_message);
    // Drops every chunk buffer of a sender that has no connection left.
    void forget_chunk_buffers(nb::handle client_id);
    // Sets the reassembly limits (CHUNK_MAX_TOTAL and the others, see
    // core/chunking.cpp) as module values, where they can be changed at run time.
    static void publish_chunk_limits(nb::handle module);
    // Beside each chunk buffer: sender client id -> chunk id -> progress record
    // (the buffer, characters stored, time of its last piece, expiry timer).
    nb::dict _chunk_progress;
    // Sender client id -> chunk id -> time of its last piece, for messages whose
    // buffer was refused or dropped: their remaining pieces are ignored.
    nb::dict _refused_chunk_ids;

    // --- Kernel processes (workbook/kernel_processes.cpp) ----------------------------
    // (end of kernel_processes)

    // --- Module cache and module storage in the workbook (workbook/module_cache.cpp) ---
    // (end of module_cache)

    // --- Workbook information requests to the add-in (workbook/addin_requests.cpp) ---
    // (end of addin_requests)

    // --- Event-handler registries and event configuration pushes (workbook/event_registries.cpp) ---
    // (end of event_registries)

    // --- Event-manager view (workbook/event_view.cpp) --------------------------------
    // (end of event_view)

    // --- Published functions (workbook/published_functions.cpp) ----------------------
    // (end of published_functions)

    // --- State pushes to the IDE (workbook/ide_pushes.cpp) ---------------------------
    // (end of ide_pushes)
};

// Adds the class and its operations to the module.
void bind_connection_manager(nb::module_ &m);

// Each group of operations binds its own methods (in the group's source file).
using ManagerClass = nb::class_<ConnectionManager>;
void bind_kernel_processes(ManagerClass &cls);
void bind_module_cache(ManagerClass &cls);
void bind_addin_requests(ManagerClass &cls);
void bind_event_registries(ManagerClass &cls);
void bind_event_view(ManagerClass &cls);
void bind_published_functions(ManagerClass &cls);
void bind_ide_pushes(ManagerClass &cls);

}  // namespace quastor
