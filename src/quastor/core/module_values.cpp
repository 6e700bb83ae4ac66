#include "quastor/core/module_values.hpp"

#include "quastor/core/connection_manager.hpp"

namespace quastor {

namespace {
PyObject *the_module = nullptr;
pyutil::Logger *the_logger = nullptr;
}  // namespace

nb::handle module() { return the_module; }

void set_module(nb::handle m) { the_module = nb::borrow(m).release().ptr(); }

nb::object module_value(const char *name) {
    PyObject *dict = PyModule_GetDict(the_module);
    PyObject *value = PyDict_GetItemString(dict, name);
    if (!value) {
        PyErr_Format(PyExc_AttributeError, "module 'quastor' has no attribute '%s'", name);
        throw nb::python_error();
    }
    return nb::borrow(value);
}

void set_module_value(const char *name, nb::handle value) {
    if (PyObject_SetAttrString(the_module, name, value.ptr()) < 0)
        throw nb::python_error();
}

std::optional<double> module_limit(const char *name, double fallback) {
    PyObject *value = PyDict_GetItemString(PyModule_GetDict(the_module), name);
    if (!value)
        return fallback;
    if (value == Py_None)
        return std::nullopt;
    if (PyBool_Check(value) || (!PyLong_Check(value) && !PyFloat_Check(value))) {
        PyErr_Format(PyExc_TypeError, "%s must be a number or None, not %s", name,
                     Py_TYPE(value)->tp_name);
        throw nb::python_error();
    }
    double number = PyFloat_AsDouble(value);
    if (number == -1.0 && PyErr_Occurred())
        throw nb::python_error();
    return number;
}

const pyutil::Logger &log() {
    static const pyutil::Logger disabled;
    return the_logger ? *the_logger : disabled;
}

void set_logger(nb::object logger) { the_logger = new pyutil::Logger(std::move(logger)); }

ConnectionManager &manager() {
    return nb::cast<ConnectionManager &>(module_value("manager"));
}

}  // namespace quastor
