// The Python face of ConnectionManager: its tables as attributes and its
// operations as methods (asynchronous ones return coroutine objects).
#include "quastor/core/connection_manager.hpp"

#include "bridge/coroutine_object.hpp"
#include "pyutil/args.hpp"

namespace quastor {

using bridge::coroutine_method;

namespace {

ResultBatcherMaker result_batcher_maker = nullptr;

void construct(ConnectionManager *self) {
    new (self) ConnectionManager();
    // The batcher sends through its manager; both live as long as the broker.
    if (result_batcher_maker)
        self->_result_batcher = result_batcher_maker(nb::find(self));
}

}  // namespace

void set_result_batcher_maker(ResultBatcherMaker maker) { result_batcher_maker = maker; }

ManagerClass bind_connection_manager(nb::module_ &m) {
    nb::class_<ConnectionManager> cls(m, "ConnectionManager",
                                      "Manages WebSocket connections for different client types.");
    cls.def("__init__", &construct);

#define VEXOLT_TABLE(name) cls.def_rw(#name, &ConnectionManager::name)
    VEXOLT_TABLE(active_connections);
    VEXOLT_TABLE(kernel_processes);
    VEXOLT_TABLE(client_names);
    VEXOLT_TABLE(client_args);
    VEXOLT_TABLE(workbook_modules);
    VEXOLT_TABLE(_pending_requests);
    VEXOLT_TABLE(_synced_hashes);
    VEXOLT_TABLE(workbook_tree);
    VEXOLT_TABLE(event_definitions);
    VEXOLT_TABLE(registered_handlers);
    VEXOLT_TABLE(win32_workbook_tree);
    VEXOLT_TABLE(win32_event_definitions);
    VEXOLT_TABLE(win32_registered_handlers);
    VEXOLT_TABLE(published_functions);
    VEXOLT_TABLE(_pending_function_executions);
    VEXOLT_TABLE(workbook_packages);
    VEXOLT_TABLE(workbook_resolved_deps);
    VEXOLT_TABLE(workbook_package_paths);
    VEXOLT_TABLE(workbook_pip_outputs);
    VEXOLT_TABLE(workbook_installed_packages);
    VEXOLT_TABLE(package_errors);
    VEXOLT_TABLE(package_stderr);
    VEXOLT_TABLE(workbook_python_paths);
    // Any object, None too: the manager only calls its add_result.
    cls.def_rw("_result_batcher", &ConnectionManager::_result_batcher,
               nb::for_setter(nb::arg("value").none()));
    VEXOLT_TABLE(_chunk_buffers);
    VEXOLT_TABLE(_running_streams);
    VEXOLT_TABLE(_ended_streams);
#undef VEXOLT_TABLE

    // Registry and sending.
    cls.def("connect", coroutine_method(&ConnectionManager::connect, "connect"),
            pyutil::param("client_type"), pyutil::param("client_id"), pyutil::param("websocket"),
            pyutil::param("name") = nb::none(), pyutil::param("connection_args") = nb::none());
    cls.def("disconnect", &ConnectionManager::disconnect, pyutil::param("client_type"), pyutil::param("client_id"));
    cls.def("get_connection", &ConnectionManager::get_connection, pyutil::param("client_type"),
            pyutil::param("client_id"));
    cls.def("send_message", coroutine_method(&ConnectionManager::send_message, "send_message"),
            pyutil::param("client_type"), pyutil::param("client_id"), pyutil::param("message"));
    cls.def("send_to_ide", coroutine_method(&ConnectionManager::send_to_ide, "send_to_ide"),
            pyutil::param("message"));
    cls.def("send_to_addin", coroutine_method(&ConnectionManager::send_to_addin, "send_to_addin"),
            pyutil::param("workbook_id"), pyutil::param("message"));
    cls.def("send_to_kernel", coroutine_method(&ConnectionManager::send_to_kernel, "send_to_kernel"),
            pyutil::param("workbook_id"), pyutil::param("message"));

    // Requests and replies.
    cls.def("send_and_wait_response",
            coroutine_method(&ConnectionManager::send_and_wait_response, "send_and_wait_response"),
            pyutil::param("client_type"), pyutil::param("client_id"), pyutil::param("message"),
            pyutil::param("timeout") = 30.0);
    cls.def("handle_response", &ConnectionManager::handle_response, pyutil::param("message"));

    cls.def("broadcast", coroutine_method(&ConnectionManager::broadcast, "broadcast"),
            pyutil::param("client_type"), pyutil::param("message"));

    // Chunked messages.
    cls.def("_handle_chunk_message",
            coroutine_method(&ConnectionManager::_handle_chunk_message, "_handle_chunk_message"),
            pyutil::param("client_type"), pyutil::param("client_id"), pyutil::param("message"));
    cls.def("send_message_with_chunking",
            coroutine_method(&ConnectionManager::send_message_with_chunking, "send_message_with_chunking"),
            pyutil::param("client_type"), pyutil::param("client_id"), pyutil::param("message"));
    cls.def("_send_chunked_to_client",
            coroutine_method(&ConnectionManager::_send_chunked_to_client, "_send_chunked_to_client"),
            pyutil::param("websocket"), pyutil::param("raw_json"), pyutil::param("original_message"));

    return cls;
}

}  // namespace quastor
