// The work done when a peer connects: the add-in's task fills its workbook's
// state and starts the kernel, the IDE's task shows it every workbook, and
// the kernel's task brings the new kernel up to date.
#pragma once

#include <nanobind/nanobind.h>

#include "bridge/task.hpp"

namespace quastor {

namespace nb = nanobind;

bridge::Task<> on_addin_coonection(nb::object websocket, nb::object client_type,
                                   nb::object client_id);
bridge::Task<> on_ide_connection(nb::object websocket, nb::object client_type,
                                 nb::object client_id);
bridge::Task<> on_kernel_connection(nb::object websocket, nb::object client_type,
                                    nb::object client_id);

// Every cached module of the workbook to its kernel as "update_module"
// (empty ones too), then an info line with the count sent.
bridge::Task<> send_modules_to_kernel(nb::object workbook_id);

// The workbook's search paths to its kernel as "set_python_paths"; nothing
// when it has none.
bridge::Task<> send_python_paths_to_kernel(nb::object workbook_id);

}  // namespace quastor
