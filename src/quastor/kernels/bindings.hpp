// The kernels feature's Python face: its manager methods and handlers, bound by
// the module's set-up.
#pragma once

#include <nanobind/nanobind.h>

#include "quastor/core/connection_manager.hpp"

namespace quastor {

namespace nb = nanobind;

void bind_kernel_process_methods(ManagerClass &cls);  // kernel_processes.cpp
void bind_kernel_control_handlers(nb::module_ &m);    // kernel_control.cpp
void bind_kernel_batch_handlers(nb::module_ &m);      // kernel_batches.cpp

// Registers the leave work of add-ins and kernels (kernel_departures.cpp).
void register_kernel_departures();

}  // namespace quastor
