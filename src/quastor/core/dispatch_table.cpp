// MESSAGE_HANDLERS: client type -> message type -> handler. The table holds
// the handler objects themselves, taken from the module when it is built.
#include "quastor/core/dispatch_table.hpp"

#include <string_view>

#include "quastor/core/module_values.hpp"
#include "pyutil/values.hpp"

namespace quastor {

namespace {

// One routing entry of MESSAGE_HANDLERS. build_message_handlers stores the module attribute named
// by handler under table[client_type][message_type], and handle_message finds it from the
// connection's client type and the message's "type" field.
struct Route {
    // Must be one of the four keys build_message_handlers creates beforehand. The outer dict is
    // only read when routes are stored, so an entry under any other client type makes the build
    // raise instead of adding a key.
    const char *client_type;
    // Matched against the message's "type" value. The same message type may appear under several
    // client types, each routed on its own: "spawn_kernel" from an add-in and from the IDE both
    // resolve to handle_spawn_kernel. Repeating a pair within one client type keeps only the later
    // entry, because the assignment replaces the earlier value.
    const char *message_type;
    // Names a module attribute and is resolved once, at build time. Many message types may share
    // one handler: the nine add-in "..._response" types all go to handle_response_message, and
    // stdout, stderr, result_output and event_execution_result from a kernel all go to
    // handle_kernel_transfert.
    const char *handler;
};

// Table order is the order of the entries below.
constexpr Route kRoutes[] = {
    // From a workbook's add-in (client id = workbook id).
    {"addin", "ping", "handle_ping_from_addin"},
    {"addin", "execution_request", "handle_execution_request"},
    {"addin", "spawn_kernel", "handle_spawn_kernel"},
    {"addin", "terminate_kernel", "handle_terminate_kernel"},
    {"addin", "excel_response", "handle_excel_response"},
    {"addin", "sys_response", "handle_sys_response"},
    {"addin", "function_execution", "handle_function_event_execution"},
    {"addin", "event_execution", "handle_function_event_execution"},
    {"addin", "streaming_function_execution", "handle_streaming_function_execution"},
    {"addin", "cancel_streaming_function", "handle_cancel_streaming_function"},
    {"addin", "python_function_call", "handle_python_function_call"},
    {"addin", "show_ide", "handle_show_ide"},
    {"addin", "kill_ide", "handle_kill_ide"},
    {"addin", "message_ide", "handle_message_ide"},
    {"addin", "kill_kernel", "handle_kill_kernel"},
    {"addin", "get_modules_response", "handle_response_message"},
    {"addin", "get_functions_response", "handle_response_message"},
    {"addin", "get_packages_response", "handle_response_message"},
    {"addin", "save_module_response", "handle_response_message"},
    {"addin", "load_module_response", "handle_response_message"},
    {"addin", "delete_module_response", "handle_response_message"},
    {"addin", "register_handler_response", "handle_response_message"},
    {"addin", "unregister_handler_response", "handle_response_message"},
    {"addin", "get_event_config_response", "handle_response_message"},
    {"addin", "workbook_structure_update", "handle_workbook_structure_update"},
    {"addin", "workbook_name_changed", "handle_workbook_name_changed"},
    {"addin", "event_definitions_update", "handle_event_definitions_update"},
    {"addin", "save_event_config_response", "handle_event_config_response"},
    {"addin", "validate_handler_response", "handle_event_config_response"},
    {"addin", "log_entry", "handle_log_entry"},
    {"addin", "client_sync_functions", "handle_client_sync_functions"},
    {"addin", "client_restored_functions", "handle_client_restored_functions"},
    {"addin", "client_sync_packages", "handle_client_sync_packages"},

    // From a workbook's kernel (client id = workbook id).
    {"kernel", "batch", "handle_kernel_batch"},
    {"kernel", "stdout", "handle_kernel_transfert"},
    {"kernel", "stderr", "handle_kernel_transfert"},
    {"kernel", "result_output", "handle_kernel_transfert"},
    {"kernel", "event_execution_result", "handle_kernel_transfert"},
    {"kernel", "streaming_function_result", "handle_kernel_streaming_result"},
    {"kernel", "execution_result", "handle_kernel_execution_result"},
    {"kernel", "execution_error", "handle_kernel_execution_error"},
    {"kernel", "sys_request", "handle_kernel_to_addin"},
    {"kernel", "completion_response", "handle_kernel_to_ide"},
    {"kernel", "signature_help_response", "handle_kernel_to_ide"},
    {"kernel", "hover_response", "handle_kernel_to_ide"},
    {"kernel", "diagnostic_response", "handle_kernel_to_ide"},
    {"kernel", "object_registry_update", "handle_kernel_to_ide"},
    {"kernel", "object_registry_response", "handle_kernel_to_ide"},
    {"kernel", "debug_terminated", "handle_kernel_to_ide"},
    {"kernel", "debug_paused", "handle_kernel_to_ide"},
    {"kernel", "debug_exception", "handle_kernel_to_ide"},
    {"kernel", "debug_evaluate_result", "handle_kernel_to_ide"},
    {"kernel", "request_module_sync", "handle_kernel_request_module_sync"},
    {"kernel", "show_message_box", "handle_kernel_to_addin"},
    {"kernel", "set_enable_events", "handle_kernel_to_addin"},
    {"kernel", "win32_event_definitions", "handle_win32_event_definitions"},
    {"kernel", "win32_workbook_tree_update", "handle_win32_workbook_tree_update"},

    // From the IDE (client id "main_ide").
    {"ide", "execution_request", "handle_ide_execution_request"},
    {"ide", "run_module", "handle_run_module"},
    {"ide", "update_module", "handle_update_module"},
    {"ide", "save_module", "handle_save_module"},
    {"ide", "delete_module", "handle_delete_module"},
    {"ide", "debug_continue", "handle_debug_command"},
    {"ide", "debug_step_over", "handle_debug_command"},
    {"ide", "debug_step_into", "handle_debug_command"},
    {"ide", "debug_step_out", "handle_debug_command"},
    {"ide", "debug_stop", "handle_debug_command"},
    {"ide", "debug_evaluate", "handle_debug_command"},
    {"ide", "debug_update_breakpoints", "handle_debug_command"},
    {"ide", "list_modules", "handle_list_modules"},
    {"ide", "get_module", "handle_get_module"},
    {"ide", "get_all_modules", "handle_get_all_modules"},
    {"ide", "spawn_kernel", "handle_spawn_kernel"},
    {"ide", "terminate_kernel", "handle_terminate_kernel"},
    {"ide", "kill_kernel", "handle_kill_kernel"},
    {"ide", "restart_addin", "handle_restart_addin"},
    {"ide", "completion_request", "handle_lsp_request"},
    {"ide", "signature_help_request", "handle_lsp_request"},
    {"ide", "diagnostic_request", "handle_lsp_request"},
    {"ide", "hover_request", "handle_lsp_request"},
    {"ide", "set_hover_mode", "handle_set_hover_mode"},
    {"ide", "get_object_registry", "handle_get_object_registry"},
    {"ide", "package_install_request", "handle_package_install_request"},
    {"ide", "get_package_versions_request", "handle_get_package_versions_request"},
    {"ide", "get_package_extras_request", "handle_get_package_extras_request"},
    {"ide", "get_package_info_request", "handle_get_package_info_request"},
    {"ide", "add_workbook_package", "handle_add_workbook_package"},
    {"ide", "remove_workbook_package", "handle_remove_workbook_package"},
    {"ide", "update_workbook_package", "handle_update_workbook_package"},
    {"ide", "restore_workbook_packages", "handle_restore_workbook_packages"},
    {"ide", "update_package_status", "handle_update_package_status"},
    {"ide", "reorder_workbook_packages", "handle_reorder_workbook_packages"},
    {"ide", "install_workbook_packages", "handle_install_workbook_packages"},
    {"ide", "get_workbook_packages", "handle_get_workbook_packages"},
    {"ide", "get_resolved_deps", "handle_get_resolved_deps"},
    {"ide", "update_python_paths", "handle_update_python_paths"},
    {"ide", "scan_objects_request", "handle_event_request_to_addin"},
    {"ide", "get_event_config_request", "handle_event_request_to_addin"},
    {"ide", "save_event_config_request", "handle_event_request_to_addin"},
    {"ide", "refresh_event_manager_state", "handle_refresh_event_manager_state"},
    {"ide", "register_handler", "handle_register_handler"},
    {"ide", "unregister_handler", "handle_unregister_handler"},
    {"ide", "rename_module_in_events", "handle_rename_module_in_events"},
    {"ide", "update_published_functions", "handle_update_published_functions"},
    {"ide", "get_function_at_position", "handle_get_function_at_position"},
    {"ide", "get_settings", "handle_get_settings"},
    {"ide", "set_setting", "handle_set_setting"},
    {"ide", "get_all_settings", "handle_get_all_settings"},

    // From the inspection service (client id "main").
    {"inspector", "function_at_position_result", "handle_inspector_result"},
    {"inspector", "list_functions_result", "handle_inspector_result"},
    {"inspector", "validate_syntax_result", "handle_inspector_result"},
};

}  // namespace

// Builds the two-level dict in two passes: first one empty inner dict per client type, then one
// assignment per route. Because the table stores handler objects rather than names, rebinding a
// module attribute after the build does not change where messages go.
nb::dict build_message_handlers() {
    nb::dict table;
    // Creating the inner dicts up front lets each route index table[client_type] directly. Python
    // dicts keep insertion order, so the outer keys come out in this order.
    for (const char *client_type : {"addin", "kernel", "ide", "inspector"})
        table[client_type] = nb::dict();
    // PyModule_GetDict returns a borrowed reference to the module's namespace. Looking names up in
    // it reads only attributes actually defined there, without consulting a module-level
    // __getattr__.
    PyObject *values = PyModule_GetDict(module().ptr());
    // Routes are processed in array order. The first route whose handler is missing stops the
    // build, and the partly filled table is never returned.
    for (const Route &route : kRoutes) {
        // A route without its handler is a fault of the module's own set-up:
        // it fails the import instead of leaving the message type unserved.
        PyObject *handler = pyutil::lookup(values, route.handler);
        // A null result means the name is absent from the namespace, for example a handler renamed
        // in the module but not in kRoutes.
        if (!handler) {
            // Puts the missing name into the message, e.g. "MESSAGE_HANDLERS names
            // handle_ping_from_addin, which the module does not define", and sets it as the
            // pending Python error.
            PyErr_Format(PyExc_RuntimeError,
                         "MESSAGE_HANDLERS names %s, which the module does not define",
                         route.handler);
            // nb::python_error captures the error just set, so the RuntimeError travels up as a
            // C++ exception.
            throw nb::python_error();
        }
        // Wrapping the borrowed pointer in nb::handle takes no ownership. The dict's item
        // assignment adds the reference that keeps the handler alive even if the module later
        // deletes it.
        table[route.client_type][route.message_type] = nb::handle(handler);
    }
    return table;
}

// Counts the kRoutes entries at compile time, so it follows edits to the array. It equals the
// number of inner dict entries only while no (client type, message type) pair is repeated.
size_t message_handler_route_count() { return sizeof kRoutes / sizeof kRoutes[0]; }

}  // namespace quastor
