// The workbook's extra import paths, as its kernel gets them.
#pragma once

#include <nanobind/nanobind.h>

#include "bridge/task.hpp"

namespace quastor {

namespace nb = nanobind;

// `send_python_paths_to_kernel`: the workbook's search paths to its kernel
// as "set_python_paths"; nothing when it has none.
bridge::Task<> send_python_paths_to_kernel(nb::object workbook_id);

}  // namespace quastor
