// The add-in's function list, turned into the workbook's published functions.
#pragma once

#include <nanobind/nanobind.h>

#include "bridge/task.hpp"

namespace quastor {

namespace nb = nanobind;
class ConnectionManager;

// The published function entries made from the add-in's function items, in
// their order: items that are not maps, or lack a module, function or
// spreadsheet name, are left out. `functions` is walked as it is (a text or
// a map gives no entry).
nb::list convert_addin_functions(nb::handle functions);

// `get_functions_from_addin_message`: the entries made from the message's
// "functions" (an empty list when absent), with an info line counting every
// item received. A "functions" value without a length raises TypeError.
nb::list get_functions_from_addin_message(nb::object message);

// `request_functions_from_addin`: the add-in's function items; None (and a
// warning) when the add-in is missing or silent; TypeError when its
// "functions" is not a list.
bridge::Task<nb::object> request_functions_from_addin(ConnectionManager &mgr, nb::object workbook_id);

// Files the add-in's function items at its connection (None: no answer) as
// the workbook's published functions.
void file_addin_functions(ConnectionManager &mgr, nb::handle workbook_id, nb::object functions);

}  // namespace quastor
