// The add-in's package list and search paths: asked of the add-in when it
// connects, turned into the broker's forms and filed as the workbook's package
// tables; and the handler of the list the add-in sends unasked.
#pragma once

#include <nanobind/nanobind.h>

#include "bridge/task.hpp"

namespace quastor {

namespace nb = nanobind;
class ConnectionManager;

// `get_pacakages_and_python_paths_from_addin_message`: the message's
// "packages" and "python_paths" themselves (new empty lists when absent), as a
// pair, after every package entry's "status" was set to "pending" in place.
// A packages value that cannot be walked, or an entry that is not a map,
// raises TypeError (the entries before it stay changed).
nb::tuple get_packages_and_python_paths_from_addin_message(nb::object message);

// `request_packages_from_addin`: {"packages", "python_paths"} as the add-in
// answers them; None (and a warning) when the add-in is missing or silent.
bridge::Task<nb::object> request_packages_from_addin(ConnectionManager &mgr, nb::object workbook_id);

// Files the add-in's answer (None: no answer) as the workbook's package list,
// its list as last installed, its search paths and an empty error map. Entries
// or lists of the wrong kind are left out with a warning.
void file_addin_packages(ConnectionManager &mgr, nb::handle workbook_id, nb::object reply);

}  // namespace quastor
