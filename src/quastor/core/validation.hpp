// Checks of names that arrive from peers: client ids (connections, bulk
// messages, kernel command lines) and dotted module / function names (before
// a kernel imports and calls them). Each returns (valid, error text).
#pragma once

#include <string>
#include <utility>

#include <nanobind/nanobind.h>

namespace quastor {

namespace nb = nanobind;

using Validation = std::pair<bool, std::string>;

Validation check_python_identifier(nb::handle name);
Validation check_client_id(nb::handle client_id);

// Loads the host's keyword list; called once by the module set-up.
void load_python_keywords();

nb::tuple validate_python_identifier(nb::object name);
nb::tuple validate_client_id(nb::object client_id);

}  // namespace quastor
