// The broker's single state object: the connection registry, every
// per-workbook table, the pending requests, the chunk buffers and the kernel
// processes. Tables are Python dicts and lists: peers and the outside package
// module read and write them directly, and the broker relies on their
// identity, insertion order and Python truth.
//
// The core operations are grouped by responsibility; each group lives in its
// own source file (named beside each group below). The features' operations on
// the manager are free functions of each feature that take the manager first,
// bound as its methods.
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
    nb::object _result_batcher;           // ResultBatcher(self), or what replaced it (None too)
    nb::dict _chunk_buffers;              // sender client id -> chunk id -> buffer
    // Streams started in the kernels (see calls/running_streams.hpp):
    nb::dict _running_streams;            // workbook id -> request id -> request id
    nb::dict _ended_streams;              // workbook id -> request id -> request id

    // Not part of the shared tables: request id -> (future, client type, client
    // id) of each pending request, so that only the addressed peer's reply
    // completes it.
    nb::dict pending_request_peers;
    // Not part of the shared tables either: workbook id -> the kernel socket
    // that the workbook's sync hashes describe (modules/code_sync.cpp).
    nb::dict sync_hash_owners;

    // Every send on a peer's socket goes through here: in order, paced by the
    // reader, and a peer that stops reading is dropped (core/peer_sends.hpp).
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
    // Sets the display name recorded for a peer (a workbook's new name).
    void set_display_name(nb::handle client_id, nb::handle name);
    // Forgets the socket registered under the pair, without closing it and
    // without the clean-up of a disconnect: until a new connection registers,
    // messages for the pair find no connection.
    void forget_connection(nb::handle client_type, nb::handle client_id);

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

    // --- Cyclic garbage collection (core/connection_manager.cpp) ------------
    // The manager and its result batcher refer to each other, and tables may
    // hold objects that refer back to the manager: the collector must see
    // every Python object the manager holds. A table added above is added to
    // traverse() too.
    int traverse(visitproc visit, void *arg) const;
    // Drops the references that are not containers of their own (the
    // batcher); the tables are dicts, which the collector clears itself when
    // they are garbage too, and which may still be in use elsewhere when they
    // are not.
    void clear();
};

// Posts `message` to every peer of `client_type` (see PeerSends::post):
// nobody waits for any of them. What broadcast does, for C++ callers.
void post_to_all(ConnectionManager &mgr, nb::handle client_type, nb::handle message);

using ManagerClass = nb::class_<ConnectionManager>;

// Adds the class with its tables and the core operations to the module; the
// features add their own operations to the class it returns (each feature's
// bindings.hpp), so that Python sees one manager with every operation.
ManagerClass bind_connection_manager(nb::module_ &m);

// How a new manager makes its result batcher (the calls feature registers it
// when it binds ResultBatcher, before the module's `manager` is made).
using ResultBatcherMaker = nb::object (*)(nb::handle manager);
void set_result_batcher_maker(ResultBatcherMaker maker);

}  // namespace quastor
