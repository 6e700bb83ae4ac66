// Moving exceptions between C++ and Python.
//
// A Python exception raised under a C++ frame travels as `nb::python_error`,
// which keeps the exception object itself (type, arguments, traceback); it is
// restored unchanged when it leaves the C++ side.
#pragma once

#include <exception>

#include <nanobind/nanobind.h>

namespace bridge {

namespace nb = nanobind;

// Sets the Python error indicator from a C++ exception.
void set_python_error(std::exception_ptr error) noexcept;

// Raises `type(message)` as a C++ exception carrying the Python exception.
[[noreturn]] void raise(PyObject *type, const char *message);
[[noreturn]] void raise(PyObject *type, const std::string &message);

// Raises the given exception instance (or class) unchanged.
[[noreturn]] void raise_object(nb::handle exception);

// The exception object a caught Python error carries, with its traceback
// attached (so that logging it with exc_info, or handing it back to Python,
// shows where it was raised).
nb::object exception_object(const nb::python_error &error);

// True when `error` holds a Python exception that is an instance of `type`.
bool error_matches(const std::exception_ptr &error, PyObject *type);

}  // namespace bridge
