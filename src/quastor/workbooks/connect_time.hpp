// The work done when a peer connects: the add-in's task fills its workbook's
// state and starts the kernel, the IDE's task shows it every workbook, and
// the kernel's task brings the new kernel up to date.
#pragma once

#include <nanobind/nanobind.h>

#include "bridge/task.hpp"

namespace quastor {

namespace nb = nanobind;

// `on_addin_coonection`, `on_ide_connection`, `on_kernel_connection`: the
// connect-time work the endpoint starts for each peer (see the top of
// connect_time.cpp).
bridge::Task<> on_addin_connection(nb::object websocket, nb::object client_type,
                                   nb::object client_id);
bridge::Task<> on_ide_connection(nb::object websocket, nb::object client_type,
                                 nb::object client_id);
bridge::Task<> on_kernel_connection(nb::object websocket, nb::object client_type,
                                    nb::object client_id);

}  // namespace quastor
