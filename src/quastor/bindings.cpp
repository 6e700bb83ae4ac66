/*
 * Fills the Python module with its operations and classes, one group per function, each called
 * once by the module's set-up. A group either defines functions itself or hands a feature's part
 * to that feature's own bind function. Coroutine functions go through VEXOLT_ASYNC, which wraps
 * them with coroutine_function and binds them under their C++ name, so the Python name always
 * matches it. Plain functions go through m.def with an explicit name.
 */
#include "quastor/bindings.hpp"

#include "bridge/coroutine_object.hpp"
#include "pyutil/args.hpp"
#include "quastor/core/dispatch.hpp"
#include "quastor/core/host_functions.hpp"
#include "quastor/core/validation.hpp"
#include "quastor/core/connection_manager.hpp"
#include "quastor/calls/result_batcher.hpp"

namespace quastor {

using bridge::coroutine_function;

// Binds a C++ coroutine function under its own name.
#define VEXOLT_ASYNC(m, fn, ...) (m).def(#fn, coroutine_function(&fn, #fn) __VA_OPT__(,) __VA_ARGS__)
#define VEXOLT_HANDLER(m, fn) VEXOLT_ASYNC(m, fn, pyutil::param("client_id"), pyutil::param("message"))

void bind_utilities(nb::module_ &m) {
    // Plain synchronous checks, unlike the coroutine handlers bound below.
    m.def("validate_python_identifier", &validate_python_identifier, pyutil::param("name"));
    m.def("validate_client_id", &validate_client_id, pyutil::param("client_id"));
    bind_code_utilities(m);
}

void bind_state_classes(nb::module_ &m) {
    bind_result_batcher(m);
    ConnectionManager::publish_chunk_limits(m);
    PeerSends::publish_limits(m);
    bind_connection_manager(m);
}

void bind_handlers(nb::module_ &m) {
    // Bound apart from the handler groups, with one message parameter and no client id.
    VEXOLT_ASYNC(m, _try_handle_response, pyutil::param("message"));
    bind_addin_relay_handlers(m);
    bind_execution_handlers(m);
    bind_kernel_routing_handlers(m);
    bind_kernel_result_handlers(m);
    bind_ide_module_handlers(m);
    bind_inspector_handlers(m);
    bind_process_control_handlers(m);
    bind_addin_list_handlers(m);
    bind_streaming_handlers(m);
    bind_workbook_notification_handlers(m);
    bind_log_entry_handlers(m);
    bind_editor_debug_handlers(m);
    bind_event_manager_handlers(m);
    bind_ide_published_function_handlers(m);
    bind_settings_handlers(m);
}

void bind_host_and_workbook_operations(nb::module_ &m) {
    VEXOLT_ASYNC(m, startup_event);
    VEXOLT_ASYNC(m, shutdown_event);
    VEXOLT_ASYNC(m, bulk_message, pyutil::param("base64_message"));
    // The param names follow the order of the C++ function's own parameters, and Python callers
    // may pass them by these names.
    VEXOLT_ASYNC(m, websocket_endpoint, pyutil::param("websocket"), pyutil::param("client_type"),
                 pyutil::param("client_id"));
    VEXOLT_ASYNC(m, handle_message, pyutil::param("client_type"), pyutil::param("client_id"),
                 pyutil::param("message"));
    bind_ide_push_functions(m);
    bind_event_formats(m);
    bind_connect_time(m);
    bind_code_sync(m);
    bind_package_workflow(m);
}

void bind_http_and_configuration(nb::module_ &m) {
    VEXOLT_ASYNC(m, root);
    VEXOLT_ASYNC(m, get_connections);
    // Configuration calls are synchronous and bound with m.def, not as coroutines.
    m.def("set_port", &set_port, pyutil::param("port"));
    m.def("initialize_ide_manager", &initialize_ide_manager, pyutil::param("server_port"),
          pyutil::param("watchdog_port"), pyutil::param("auth_token"), pyutil::param("docs_port"));
}

}  // namespace quastor
