// The add-in's function and package lists, turned into the broker's forms.
#pragma once

#include <nanobind/nanobind.h>

namespace quastor {

namespace nb = nanobind;

// The published function entries made from the add-in's function items, in
// their order: items that are not maps, or lack a module, function or
// spreadsheet name, are left out. `functions` is walked as it is (a text or
// a map gives no entry).
nb::list convert_addin_functions(nb::handle functions);

// `get_functions_from_addin_message`: the entries made from the message's
// "functions" (an empty list when absent), with an info line counting every
// item received. A "functions" value without a length raises TypeError.
nb::list get_functions_from_addin_message(nb::object message);

// `get_pacakages_and_python_paths_from_addin_message`: the message's
// "packages" and "python_paths" themselves (new empty lists when absent), as a
// pair, after every package entry's "status" was set to "pending" in place.
// A packages value that cannot be walked, or an entry that is not a map,
// raises TypeError (the entries before it stay changed).
nb::tuple get_pacakages_and_python_paths_from_addin_message(nb::object message);

}  // namespace quastor
