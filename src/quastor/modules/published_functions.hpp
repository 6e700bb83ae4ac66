// Published spreadsheet functions: each workbook's list of entries
// (ConnectionManager::published_functions, written only here), sent to the
// workbook's add-in with every function's parameters (so the spreadsheet can
// register it) and shown to the IDEs as stored.
#pragma once

#include <nanobind/nanobind.h>

#include "bridge/task.hpp"

namespace quastor {

namespace nb = nanobind;
class ConnectionManager;

// Replaces the workbook's list as a whole.
void set_published_functions(ConnectionManager &mgr, nb::handle workbook_id, nb::handle entries);

// `_validate_function_entry`: true when the entry names a module, a function
// and a spreadsheet name.
bool _validate_function_entry(ConnectionManager &mgr, nb::object func);

// `handle_update_published_functions`: stores the IDE's list, then sends it to
// the add-in and to every IDE.
bridge::Task<> update_published_functions(ConnectionManager &mgr, nb::object workbook_id,
                                          nb::object functions);

// `_push_custom_functions_to_addin`; `functions` None or empty: the
// workbook's stored list.
bridge::Task<> _push_custom_functions_to_addin(ConnectionManager &mgr, nb::object workbook_id,
                                               nb::object functions = nb::none());

// `_push_published_functions_state`; `functions` None: the stored list;
// `websocket` None: every IDE.
bridge::Task<> _push_published_functions_state(ConnectionManager &mgr, nb::object workbook_id,
                                               nb::object functions = nb::none(),
                                               nb::object websocket = nb::none());

}  // namespace quastor
