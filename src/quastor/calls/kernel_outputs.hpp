// The relay of the kernel's outputs to the workbook's add-in and every IDE,
// which other handlers of the kernel's reports fall back to.
#pragma once

#include <nanobind/nanobind.h>

#include "bridge/task.hpp"

namespace quastor {

namespace nb = nanobind;

// `handle_kernel_transfert`: the message to the workbook's add-in, then to
// every IDE.
bridge::Task<> handle_kernel_transfer(nb::object client_id, nb::object message);

}  // namespace quastor
