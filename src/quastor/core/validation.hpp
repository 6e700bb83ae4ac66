// Checks of names that arrive from peers: client ids (connections, bulk
// messages, kernel command lines) and dotted module / function names (before
// a kernel imports and calls them). Each returns (valid, error text).
#pragma once

#include <exception>
#include <string>
#include <utility>

#include <nanobind/nanobind.h>

namespace quastor {

namespace nb = nanobind;

using Validation = std::pair<bool, std::string>;

Validation check_python_identifier(nb::handle name);
Validation check_client_id(nb::handle client_id);

// The refusal text of a dotted name that a call to a kernel carries:
// "Invalid <label> name '<name>': <reason>", or "" when the name is valid. A
// name that is not text is refused with the validator's own type error as
// reason, and `type_error` then holds that error for the caller to re-raise.
std::string invalid_name_problem(nb::handle name, const char *label, std::exception_ptr &type_error);

// Loads the host's keyword list; called once by the module set-up.
void load_python_keywords();

nb::tuple validate_python_identifier(nb::object name);
nb::tuple validate_client_id(nb::object client_id);

}  // namespace quastor
