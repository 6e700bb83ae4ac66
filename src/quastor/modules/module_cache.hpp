// The module cache as other parts of the broker read it: workbook id ->
// module name -> source text, held in ConnectionManager::workbook_modules.
// The operations here are its only writers; they are bound as the manager's
// methods under the same names.
#pragma once

#include <string>

#include <nanobind/nanobind.h>

#include "bridge/task.hpp"

namespace quastor {

namespace nb = nanobind;
class ConnectionManager;

// The workbook's module map as it is now (a dict), or None when the workbook
// has none.
nb::object module_map_of(ConnectionManager &mgr, nb::handle workbook_id);

// Why `modules` cannot be a workbook's module map (it is not a dict, or a
// name or a code in it is not text), or "" when it can.
std::string module_map_problem(nb::handle modules);

// `save_module`, `delete_module`, `get_module` (str or None), `list_modules`
// (the live module map, or a new empty one). Every writer checks that it
// files text.
void save_module(ConnectionManager &mgr, nb::object workbook_id, nb::object module_name,
                 nb::object code);
bool delete_module(ConnectionManager &mgr, nb::object workbook_id, nb::object module_name);
nb::object get_module(ConnectionManager &mgr, nb::object workbook_id, nb::object module_name);
nb::object list_modules(ConnectionManager &mgr, nb::object workbook_id);

// Requests to the workbook's add-in (`save_module_to_addin`,
// `load_module_from_addin`, `delete_module_from_addin`); a missing or silent
// add-in gives False / None and a warning.
bridge::Task<nb::object> save_module_to_addin(ConnectionManager &mgr, nb::object workbook_id,
                                              nb::object module_name, nb::object code);
bridge::Task<nb::object> load_module_from_addin(ConnectionManager &mgr, nb::object workbook_id,
                                                nb::object module_name);
bridge::Task<nb::object> delete_module_from_addin(ConnectionManager &mgr, nb::object workbook_id,
                                                  nb::object module_name);

// `request_modules_from_addin`: the add-in's modules, filed as the workbook's
// cache; a missing or silent add-in, or a reply that is not a map of texts,
// gives a new empty map and a warning (the cache keeps what it had).
bridge::Task<nb::object> request_modules_from_addin(ConnectionManager &mgr, nb::object workbook_id);

// Files the add-in's modules at its connection (None: no answer, an empty map).
void file_addin_modules(ConnectionManager &mgr, nb::handle workbook_id, nb::object modules);

}  // namespace quastor
