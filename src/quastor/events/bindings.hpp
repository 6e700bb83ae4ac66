// The events feature's Python face: its manager methods, module functions and
// handlers, bound by the module's set-up.
#pragma once

#include <nanobind/nanobind.h>

#include "quastor/core/connection_manager.hpp"

namespace quastor {

namespace nb = nanobind;

void bind_event_registry_methods(ManagerClass &cls);   // event_registries.cpp
void bind_event_view_methods(ManagerClass &cls);       // event_view.cpp
void bind_event_formats(nb::module_ &m);               // event_formats.cpp
void bind_event_manager_handlers(nb::module_ &m);      // event_manager_handlers.cpp
void bind_addin_event_report_handlers(nb::module_ &m); // addin_event_reports.cpp

// Registers the forgetting of a kernel's COM event state when it disconnects
// (event_registries.cpp).
void register_event_clean_up();

}  // namespace quastor
