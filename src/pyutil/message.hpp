// Reading message fields the lenient way handlers do: a default applies only
// when the key is absent (a present None stays None).
#pragma once

#include <initializer_list>
#include <utility>

#include <nanobind/nanobind.h>

#include "pyutil/compat.hpp"

namespace pyutil {

namespace nb = nanobind;

// message[key], or `fallback` when the key is absent.
inline nb::object field(const nb::dict &message, const char *key, nb::handle fallback = nb::none()) {
    PyObject *value = PyDict_GetItemString(message.ptr(), key);
    return nb::borrow(value ? value : fallback.ptr());
}

// True when the key is present and its value is true by Python truth.
inline bool truthy_field(const nb::dict &message, const char *key) {
    PyObject *value = PyDict_GetItemString(message.ptr(), key);
    if (!value)
        return false;
    int truth = PyObject_IsTrue(value);
    if (truth < 0)
        throw nb::python_error();
    return truth != 0;
}

// A new message map with its keys in the given order.
inline nb::dict make_message(std::initializer_list<std::pair<const char *, nb::handle>> items) {
    nb::dict message;
    for (const auto &[key, value] : items)
        message[key] = value;
    return message;
}

}  // namespace pyutil
