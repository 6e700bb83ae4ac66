// Installation of a workbook's package list.
#pragma once

#include <nanobind/nanobind.h>

#include "bridge/task.hpp"

namespace quastor {

namespace nb = nanobind;
using bridge::Task;

// Resolves, installs and retries the workbook's packages and reports to the
// kernel, the add-in and every IDE. Ordinary errors are reported, not raised;
// a cancellation reaches the caller after the final step.
Task<> handle_workbook_packages_install(nb::object workbook_id);

}  // namespace quastor
