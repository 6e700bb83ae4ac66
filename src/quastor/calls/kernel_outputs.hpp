// Kernel message routing handlers that other handlers call directly.
#pragma once

#include <nanobind/nanobind.h>

#include "bridge/task.hpp"

namespace quastor {

namespace nb = nanobind;

bridge::Task<> handle_kernel_transfert(nb::object client_id, nb::object message);
bridge::Task<> handle_kernel_to_addin(nb::object client_id, nb::object message);
bridge::Task<> handle_kernel_to_ide(nb::object client_id, nb::object message);

}  // namespace quastor
