// The module cache as other parts of the broker read it: workbook id ->
// module name -> source text, held in ConnectionManager::workbook_modules.
// Its operations are the manager's (save_module, delete_module, get_module,
// list_modules and the requests to the add-in); these helpers serve the
// readers that walk a workbook's modules themselves.
#pragma once

#include <string>

#include <nanobind/nanobind.h>

namespace quastor {

namespace nb = nanobind;
class ConnectionManager;

// The workbook's module map as it is now (a dict), or None when the workbook
// has none.
nb::object module_map_of(ConnectionManager &mgr, nb::handle workbook_id);

// Why `modules` cannot be a workbook's module map (it is not a dict, or a
// name or a code in it is not text), or "" when it can.
std::string module_map_problem(nb::handle modules);

}  // namespace quastor
