// Installation of a workbook's package list.
#pragma once

#include <nanobind/nanobind.h>

#include "bridge/task.hpp"

namespace quastor {

namespace nb = nanobind;
using bridge::Task;

Task<> handle_workbook_packages_install(nb::object workbook_id);

}  // namespace quastor
