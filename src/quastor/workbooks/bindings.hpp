// The workbooks feature's Python face: the connect-time operations and the
// workbook name handler, bound by the module's set-up.
#pragma once

#include <nanobind/nanobind.h>

#include "quastor/core/connection_manager.hpp"

namespace quastor {

namespace nb = nanobind;

void bind_connect_time(nb::module_ &m);               // connect_time.cpp
void bind_workbook_name_handlers(nb::module_ &m);     // workbook_names.cpp

// Registers the connect-time work of each client type (connect_time.cpp) and
// the notice of an add-in's departure (departures.cpp).
void register_connect_work();
void register_workbook_departures();

}  // namespace quastor
