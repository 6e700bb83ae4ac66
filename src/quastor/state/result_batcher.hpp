// Collects function results per workbook and sends them to the workbook's
// add-in after a short coalescing delay.
#pragma once

#include <nanobind/nanobind.h>

namespace quastor {

namespace nb = nanobind;

// Adds the ResultBatcher class to the module.
void bind_result_batcher(nb::module_ &m);

// ResultBatcher(manager), made by the manager's constructor.
nb::object make_result_batcher(nb::handle manager);

}  // namespace quastor
