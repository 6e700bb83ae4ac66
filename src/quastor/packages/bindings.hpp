// The packages feature's Python face: its manager methods, module functions and
// handlers, bound by the module's set-up.
#pragma once

#include <nanobind/nanobind.h>

#include "quastor/core/connection_manager.hpp"

namespace quastor {

namespace nb = nanobind;

void bind_package_request_methods(ManagerClass &cls);    // addin_package_lists.cpp
void bind_package_workflow(nb::module_ &m);              // install_workflow.cpp
void bind_addin_package_list_handlers(nb::module_ &m);   // addin_package_lists.cpp
void bind_python_paths(nb::module_ &m);                  // python_paths.cpp

}  // namespace quastor
