/*
 * Checks and converts raw Python arguments for exported operations. Every refusal sets a Python
 * error and then throws nb::python_error, so the caller's C++ frames unwind and the binding layer
 * hands the error back to Python.
 */
#include "pyutil/args.hpp"

namespace pyutil {

void raise_argument_type(const char *operation, const char *argument, const char *expected,
                         nb::handle given) {
    // Produces, for example, "f() argument 'n' must be int, not str"; None is named "None" rather
    // than by its type name.
    PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be %s, not %s", operation, argument,
                 expected, given.is_none() ? "None" : Py_TYPE(given.ptr())->tp_name);
    throw nb::python_error();
}

static bool is_real_number(nb::handle value) {
    return PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr());
}

// bool passes PyLong_Check because it is an int subclass, so True gives 1; an int too big for long
// long raises OverflowError from PyLong_AsLongLong.
long long arg_int(nb::handle value, const char *operation, const char *argument) {
    if (!is_real_number(value))
        raise_argument_type(operation, argument, "int", value);
    if (PyLong_Check(value.ptr())) {
        long long v = PyLong_AsLongLong(value.ptr());
        // -1 is also a valid result, so only a pending error tells a failure apart.
        if (v == -1 && PyErr_Occurred())
            throw nb::python_error();
        return v;
    }
    double d = PyFloat_AsDouble(value.ptr());
    // d != d is true only for NaN; infinities and floats beyond long long's range also land here,
    // so the cast below stays in range.
    if (d != d || d >= 9.2233720368547758e18 || d <= -9.2233720368547758e18) {
        PyErr_Format(PyExc_ValueError, "%s() argument '%s' is out of range", operation, argument);
        throw nb::python_error();
    }
    // For example 3.9 gives 3 and -3.9 gives -3.
    return (long long) d;  // conversion cuts toward zero
}

double arg_float(nb::handle value, const char *operation, const char *argument) {
    if (!is_real_number(value))
        raise_argument_type(operation, argument, "float", value);
    // An int too large for a double makes PyFloat_AsDouble fail, and that error is rethrown here.
    double d = PyFloat_AsDouble(value.ptr());
    if (d == -1.0 && PyErr_Occurred())
        throw nb::python_error();
    return d;
}

}  // namespace pyutil
