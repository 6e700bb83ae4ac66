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

}  // namespace quastor
