// Reading message fields the lenient way handlers do: a default applies only
// when the key is absent (a present None stays None).
#pragma once

#include <initializer_list>
#include <utility>

#include <nanobind/nanobind.h>

#include "pyutil/compat.hpp"
#include "pyutil/values.hpp"

namespace pyutil {

namespace nb = nanobind;

// message[key], or `fallback` when the key is absent.
inline nb::object field(const nb::dict &message, const char *key, nb::handle fallback = nb::none()) {
    return lookup_or(message, key, fallback);
}

// True when the key is present and its value is true by Python truth.
inline bool truthy_field(const nb::dict &message, const char *key) {
    PyObject *value = lookup(message, key);
    return value && truth(value);
}

// A new message map with its keys in the given order.
inline nb::dict make_message(std::initializer_list<std::pair<const char *, nb::handle>> items) {
    nb::dict message;
    for (const auto &[key, value] : items)
        message[key] = value;
    return message;
}

}  // namespace pyutil
