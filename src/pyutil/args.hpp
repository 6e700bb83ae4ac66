// Argument checks shared by every operation the libraries export or call
// among themselves. Text, map and list arguments must be exactly str, dict
// and list (no subclass, no None unless optional); integer arguments take any
// number and cut it to an int; real numbers become floats. A refusal is
// Python's TypeError naming the operation, the argument, and the expected and
// given types. (Truth values go by Python truth: pyutil::truth, values.hpp.)
#pragma once

#include <string>

#include <nanobind/nanobind.h>

#include "pyutil/compat.hpp"

namespace pyutil {

namespace nb = nanobind;

// A binding parameter that takes any value, None included: the operation
// checks its own argument types, so that a refusal names the argument the way
// the host's own functions do.
inline auto param(const char *name) { return nb::arg(name).none(); }

[[noreturn]] void raise_argument_type(const char *operation, const char *argument,
                                      const char *expected, nb::handle given);

inline nb::str arg_str(nb::handle value, const char *operation, const char *argument) {
    if (!PyUnicode_CheckExact(value.ptr()))
        raise_argument_type(operation, argument, "str", value);
    return nb::borrow<nb::str>(value);
}

inline nb::dict arg_dict(nb::handle value, const char *operation, const char *argument) {
    if (!PyDict_CheckExact(value.ptr()))
        raise_argument_type(operation, argument, "dict", value);
    return nb::borrow<nb::dict>(value);
}

inline nb::list arg_list(nb::handle value, const char *operation, const char *argument) {
    if (!PyList_CheckExact(value.ptr()))
        raise_argument_type(operation, argument, "list", value);
    return nb::borrow<nb::list>(value);
}

// None stays None; anything else must be exactly str.
inline nb::object arg_optional_str(nb::handle value, const char *operation, const char *argument) {
    if (value.is_none())
        return nb::none();
    if (!PyUnicode_CheckExact(value.ptr()))
        raise_argument_type(operation, argument, "str or None", value);
    return nb::borrow(value);
}

inline nb::object arg_optional_dict(nb::handle value, const char *operation, const char *argument) {
    if (value.is_none())
        return nb::none();
    if (!PyDict_CheckExact(value.ptr()))
        raise_argument_type(operation, argument, "dict or None", value);
    return nb::borrow(value);
}

// Any real number, cut toward zero; True and False become 1 and 0.
long long arg_int(nb::handle value, const char *operation, const char *argument);

// Any real number, as a float.
double arg_float(nb::handle value, const char *operation, const char *argument);

}  // namespace pyutil
