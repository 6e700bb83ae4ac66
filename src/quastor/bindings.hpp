// The module's operations and classes, added in the order of the set-up.
#pragma once

#include <nanobind/nanobind.h>

namespace quastor {

namespace nb = nanobind;

void bind_utilities(nb::module_ &m);                    // validation, code utilities
void bind_state_classes(nb::module_ &m);                // ResultBatcher, ConnectionManager
void bind_handlers(nb::module_ &m);                     // message handlers, reply matching
void bind_host_and_workbook_operations(nb::module_ &m); // hooks, pushes, endpoint, dispatch
void bind_http_and_configuration(nb::module_ &m);       // root, connections, port, IDE manager

// Groups of module-level operations, each bound by its own source file.
void bind_code_utilities(nb::module_ &m);       // core/code_utils.cpp
void bind_event_formats(nb::module_ &m);        // events/event_formats.cpp
void bind_ide_push_functions(nb::module_ &m);   // ide/workbook_info.cpp
void bind_connect_time(nb::module_ &m);         // workbooks/connect_time.cpp
void bind_code_sync(nb::module_ &m);            // modules/code_sync.cpp
void bind_package_workflow(nb::module_ &m);     // packages/install_workflow.cpp

// Message handlers, by group.
void bind_addin_relay_handlers(nb::module_ &m);       // ide/addin_relays.cpp
void bind_execution_handlers(nb::module_ &m);         // calls/function_calls.cpp
void bind_kernel_routing_handlers(nb::module_ &m);    // calls/kernel_outputs.cpp
void bind_kernel_result_handlers(nb::module_ &m);     // calls/kernel_results.cpp
void bind_ide_module_handlers(nb::module_ &m);        // modules/ide_module_handlers.cpp
void bind_inspector_handlers(nb::module_ &m);         // ide/inspector_relay.cpp
void bind_process_control_handlers(nb::module_ &m);   // ide/process_control.cpp
void bind_addin_list_handlers(nb::module_ &m);        // modules/addin_function_lists.cpp
void bind_streaming_handlers(nb::module_ &m);         // calls/streams.cpp
void bind_workbook_notification_handlers(nb::module_ &m);  // events/addin_event_reports.cpp
void bind_log_entry_handlers(nb::module_ &m);         // ide/log_entries.cpp
void bind_editor_debug_handlers(nb::module_ &m);      // ide/editor_debug_relays.cpp
void bind_event_manager_handlers(nb::module_ &m);     // events/event_manager_handlers.cpp
void bind_ide_published_function_handlers(nb::module_ &m);  // modules/ide_published_functions.cpp
void bind_settings_handlers(nb::module_ &m);          // ide/settings.cpp

}  // namespace quastor
