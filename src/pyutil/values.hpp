// Reading Python values: truth, dict look-ups and new UUID texts, one way for
// both modules. The look-ups sit on every message's path, so they are inline
// and do no more than the C API call they wrap.
//
// A `map` argument must be a dict (exact or subclass: the dict's own table is
// read, as every PyDict_* call does). Borrowed results stay valid while the
// map holds the value: take a reference (nb::borrow) before anything can
// change the map.
#pragma once

#include <initializer_list>

#include <nanobind/nanobind.h>

#include "pyutil/compat.hpp"

namespace pyutil {

namespace nb = nanobind;

// bool(value); an error raised by the value's own __bool__ or __len__ propagates.
inline bool truth(nb::handle value) {
    int result = PyObject_IsTrue(value.ptr());
    if (result < 0)
        throw nb::python_error();
    return result != 0;
}

// all(values): true when every value is true, checked in order up to the first false one.
inline bool all_true(std::initializer_list<nb::handle> values) {
    for (nb::handle value : values)
        if (!truth(value))
            return false;
    return true;
}

// map[key] (borrowed), or null when the key is absent. An error hashing or
// comparing the key (an unhashable key among them) propagates.
inline PyObject *lookup(nb::handle map, nb::handle key) {
    PyObject *value = PyDict_GetItemWithError(map.ptr(), key.ptr());
    if (!value && PyErr_Occurred())
        throw nb::python_error();
    return value;
}

// map[key] (borrowed) for a text key, or null when absent. An error while
// comparing keys is cleared and counts as absent (PyDict_GetItemString's
// behaviour, which every caller of this form relies on).
inline PyObject *lookup(nb::handle map, const char *key) { return PyDict_GetItemString(map.ptr(), key); }

// map[key] (borrowed), or null when absent; a key that cannot be hashed (a
// list where a text belongs, sent by a peer) is simply not found. Other
// errors propagate.
inline PyObject *lookup_hashable(nb::handle map, nb::handle key) {
    PyObject *value = PyDict_GetItemWithError(map.ptr(), key.ptr());
    if (!value && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError))
            throw nb::python_error();
        PyErr_Clear();
    }
    return value;
}

// map.get(key, fallback) for a dict, without the method call.
inline nb::object lookup_or(nb::handle map, nb::handle key, nb::handle fallback) {
    PyObject *value = lookup(map, key);
    return nb::borrow(value ? value : fallback.ptr());
}

// map.get("key", fallback) for a text key (errors count as absent, as in lookup).
inline nb::object lookup_or(nb::handle map, const char *key, nb::handle fallback) {
    PyObject *value = lookup(map, key);
    return nb::borrow(value ? value : fallback.ptr());
}

// del map[key]; the key must be present (KeyError propagates otherwise).
inline void remove(nb::handle map, nb::handle key) {
    if (PyDict_DelItem(map.ptr(), key.ptr()) < 0)
        throw nb::python_error();
}

// map.pop(key, None) without the result: true when the key was there.
inline bool remove_if_present(nb::handle map, nb::handle key) {
    if (!lookup(map, key))
        return false;
    remove(map, key);
    return true;
}

// map.pop(key): the value taken out of the map, or an invalid object when the
// key is absent.
inline nb::object take(nb::handle map, nb::handle key) {
    PyObject *value = lookup(map, key);
    if (!value)
        return nb::object();
    nb::object taken = nb::borrow(value);
    remove(map, key);
    return taken;
}

// map[key], first stored as make() when the key is absent.
template <typename Make> nb::object entry_or_create(nb::handle map, nb::handle key, Make make) {
    if (PyObject *value = lookup(map, key))
        return nb::borrow(value);
    nb::object created = make();
    if (PyDict_SetItem(map.ptr(), key.ptr(), created.ptr()) < 0)
        throw nb::python_error();
    return created;
}

// A new random UUID (version 4) in its canonical 36-character text form,
// str(uuid.uuid4()).
nb::str new_uuid_text();

}  // namespace pyutil
