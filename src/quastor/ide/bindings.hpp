// The IDE feature's Python face: its manager methods, module functions and
// handlers, bound by the module's set-up.
#pragma once

#include <nanobind/nanobind.h>

#include "quastor/core/connection_manager.hpp"

namespace quastor {

namespace nb = nanobind;

void bind_ide_push_methods(ManagerClass &cls);      // ide_pushes.cpp
void bind_workbook_info(nb::module_ &m);            // workbook_info.cpp
void bind_addin_relay_handlers(nb::module_ &m);     // addin_relays.cpp
void bind_inspector_handlers(nb::module_ &m);       // inspector_relay.cpp
void bind_process_control_handlers(nb::module_ &m); // process_control.cpp
void bind_log_entry_handlers(nb::module_ &m);       // log_entries.cpp
void bind_editor_debug_handlers(nb::module_ &m);    // editor_debug_relays.cpp
void bind_settings_handlers(nb::module_ &m);        // settings.cpp

}  // namespace quastor
