// The modules a workbook's kernel gets from the module cache.
#pragma once

#include <nanobind/nanobind.h>

#include "bridge/task.hpp"

namespace quastor {

namespace nb = nanobind;

// `send_modules_to_kernel`: every cached module of the workbook to its kernel
// as "update_module" (empty ones too), then an info line with the count sent.
bridge::Task<> send_modules_to_kernel(nb::object workbook_id);

}  // namespace quastor
