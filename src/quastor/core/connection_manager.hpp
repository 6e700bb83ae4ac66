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
#include "quastor/core/peer_sends.hpp"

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
    // Streams started in the kernels (see calls/running_streams.hpp):
    nb::dict _running_streams;            // workbook id -> request id -> request id
    nb::dict _ended_streams;              // workbook id -> request id -> request id

    // Not part of the shared tables: request id -> (future, client type, client
    // id) of each pending request, so that only the addressed peer's reply
    // completes it.
    nb::dict pending_request_peers;

    // Every send on a peer's socket goes through here, so that a peer that
    // stops reading is dropped instead of holding its senders (core/peer_sends.cpp).
    PeerSends peer_sends{*this};

    // --- Registry and sending (core/registry.cpp) ---------------------------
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
    // Bytes of piece data held in the chunk buffers of all senders (the sum
    // over the progress records), checked against CHUNK_MAX_TOTAL_BYTES.
    Py_ssize_t chunk_bytes_buffered = 0;

    // --- Kernel processes (kernels/kernel_processes.cpp) ----------------------------
    // Plain calls on the event loop's thread. The kernel of a workbook is the
    // kernel program in a child process, filed in `kernel_processes`.

    // Starts the workbook's kernel and files its handle; None when the id is
    // invalid or the process cannot be started.
    nb::object spawn_kernel(nb::object workbook_id);
    // Asks the workbook's kernel to end and forgets it; nothing without one.
    void terminate_kernel(nb::object workbook_id);
    // Ends the workbook's kernel by force, forgets it and its connection, and
    // starts a new one (blocking the event loop for at least 0.5 s); true when
    // the new kernel process was started.
    bool kill_and_restart_kernel(nb::object workbook_id);
    // (end of kernel_processes)

    // --- Module cache and module storage in the workbook (modules/module_cache.cpp) ---
    // The cache holds only text: every writer here checks what it files.
    void save_module(nb::object workbook_id, nb::object module_name, nb::object code);
    bool delete_module(nb::object workbook_id, nb::object module_name);
    nb::object get_module(nb::object workbook_id, nb::object module_name);   // str or None
    nb::object list_modules(nb::object workbook_id);   // the live module map, or a new empty one
    // Requests to the workbook's add-in; a missing or silent add-in gives
    // False / None and a warning.
    Task<nb::object> save_module_to_addin(nb::object workbook_id, nb::object module_name,
                                          nb::object code);
    Task<nb::object> load_module_from_addin(nb::object workbook_id, nb::object module_name);
    Task<nb::object> delete_module_from_addin(nb::object workbook_id, nb::object module_name);
    // (end of module_cache)

    // --- Workbook information requests to the add-in (core/addin_requests.cpp) ---
    // Each sends one request; a missing or silent add-in gives the fallback
    // result (a new empty map for modules, None for the others) and a warning.
    Task<nb::object> request_modules_from_addin(nb::object workbook_id);
    Task<nb::object> request_functions_from_addin(nb::object workbook_id);
    Task<nb::object> request_packages_from_addin(nb::object workbook_id);
    Task<nb::object> request_events_info_from_addin(nb::object workbook_id);
    // (end of addin_requests)

    // --- Event-handler registries and event configuration pushes (events/event_registries.cpp) ---
    // Store a new object tree / new event definitions from the add-in and
    // start a push of the view to every IDE (held until done; failure logged).
    void handle_workbook_structure_update(nb::object workbook_id, nb::object tree);
    void handle_event_definitions_update(nb::object workbook_id, nb::object definitions);
    // Ask the add-in to (un)register, then update the registry (COM when
    // is_com), push the COM registrations to the kernel (COM only) and the
    // view to every IDE. Result: the reply's "success", or False when the
    // add-in is not connected or does not answer in time.
    Task<nb::object> handle_register_handler(nb::object workbook_id, nb::object object_type,
                                             nb::object object_id, nb::object event_name,
                                             nb::object module_name, nb::object function_name,
                                             nb::object is_com = nb::bool_(false));
    Task<nb::object> handle_unregister_handler(nb::object workbook_id, nb::object object_id,
                                               nb::object event_name,
                                               nb::object is_com = nb::bool_(false));
    // "save_event_config_request" to the add-in (or on `websocket`); failures logged.
    Task<> _push_events_config_to_addin(nb::object workbook_id,
                                        nb::object events_config = nb::none(),
                                        nb::object save = nb::bool_(true),
                                        nb::object websocket = nb::none());
    // "com_event_config_update" to the kernel (or on `websocket`); failures logged.
    Task<> _push_com_events_config_to_kernel(nb::object workbook_id,
                                             nb::object com_events_config = nb::none(),
                                             nb::object websocket = nb::none());
    // (end of event_registries)

    // --- Event-manager view (events/event_view.cpp) --------------------------------
    // The view model of one object tree: a list holding the root's view node,
    // or empty for an empty tree. Malformed parts are left out with a warning;
    // levels below MAX_OBJECT_TREE_DEPTH are cut.
    nb::list _merge_tree_with_events(nb::object tree, nb::object definitions, nb::object registry,
                                     nb::object is_com);
    // "event_manager_state" for the workbook, on `websocket` or to every IDE;
    // a failed send is logged.
    Task<> _push_event_manager_state(nb::object workbook_id, nb::object websocket = nb::none());
    // (end of event_view)

    // --- Published functions (modules/published_functions.cpp) ----------------------
    bool _validate_function_entry(nb::object func);
    Task<> handle_update_published_functions(nb::object workbook_id, nb::object functions);
    // `functions` None or empty: the workbook's stored list.
    Task<> _push_custom_functions_to_addin(nb::object workbook_id, nb::object functions);
    // `functions` None: the stored list; `websocket` None: every IDE.
    Task<> _push_published_functions_state(nb::object workbook_id, nb::object functions,
                                           nb::object websocket);
    // (end of published_functions)

    // --- State pushes to the IDE (ide/ide_pushes.cpp) ---------------------------
    // Each builds one message and sends it on `websocket`, or to every IDE when
    // that is None. The message is built first (a stored value of the wrong
    // kind raises TypeError); a failed send is logged and never raised.

    // "workbook_connected"; `modules` None or empty: the workbook's cached modules.
    Task<> _push_modules(nb::object workbook_id, nb::object modules, nb::object websocket);
    // "workbook_packages_update"; each value None or empty: the workbook's stored one.
    Task<> _push_packages_and_python_paths(nb::object workbook_id, nb::object packages,
                                           nb::object python_paths, nb::object package_errors,
                                           nb::object websocket);
    // "object_registry_update" with the action "clear_all".
    Task<> _push_object_clear(nb::object workbook_id, nb::object websocket);
    // "log_to_console", with "color" only when a non-empty colour is given.
    Task<> _push_message_to_ide_console(nb::object message, nb::object color,
                                        nb::object websocket);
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
