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
void bind_event_formats(nb::module_ &m);        // workbook/event_formats.cpp
void bind_ide_push_functions(nb::module_ &m);   // workbook/ide_push_functions.cpp
void bind_connect_time(nb::module_ &m);         // workbook/connect_time.cpp
void bind_code_sync(nb::module_ &m);            // workbook/code_sync.cpp
void bind_package_workflow(nb::module_ &m);     // packages/install_workflow.cpp

// Message handlers, by group.
void bind_addin_relay_handlers(nb::module_ &m);       // handlers/addin_relays.cpp
void bind_execution_handlers(nb::module_ &m);         // handlers/function_execution.cpp
void bind_kernel_routing_handlers(nb::module_ &m);    // handlers/kernel_routing.cpp
void bind_kernel_result_handlers(nb::module_ &m);     // handlers/kernel_results.cpp
void bind_ide_module_handlers(nb::module_ &m);        // handlers/ide_modules.cpp
void bind_inspector_handlers(nb::module_ &m);         // handlers/inspector_relay.cpp
void bind_process_control_handlers(nb::module_ &m);   // handlers/process_control.cpp
void bind_addin_list_handlers(nb::module_ &m);        // handlers/addin_lists.cpp
void bind_streaming_handlers(nb::module_ &m);         // handlers/streaming.cpp
void bind_workbook_notification_handlers(nb::module_ &m);  // handlers/workbook_notifications.cpp
void bind_log_entry_handlers(nb::module_ &m);         // handlers/log_entries.cpp
void bind_editor_debug_handlers(nb::module_ &m);      // handlers/editor_debug_relays.cpp
void bind_event_manager_handlers(nb::module_ &m);     // handlers/event_manager.cpp
void bind_ide_published_function_handlers(nb::module_ &m);  // handlers/ide_published_functions.cpp
void bind_settings_handlers(nb::module_ &m);          // handlers/settings.cpp

}  // namespace quastor
