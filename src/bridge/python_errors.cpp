/*
 * Moves exceptions between C++ and Python: set_python_error sets the indicator from a caught C++
 * exception, the raise helpers set it and then throw nb::python_error for C++ callers to unwind
 * with, and error_matches tests a stored exception_ptr without letting it escape.
 */
#include "bridge/python_errors.hpp"

#include <string>

namespace bridge {

// Maps nanobind's builtin exception kinds to the matching built-in class; any kind not listed
// becomes RuntimeError.
static PyObject *builtin_exception_type(nb::exception_type type) {
    switch (type) {
        case nb::exception_type::stop_iteration: return PyExc_StopIteration;
        case nb::exception_type::index_error: return PyExc_IndexError;
        case nb::exception_type::key_error: return PyExc_KeyError;
        case nb::exception_type::value_error: return PyExc_ValueError;
        case nb::exception_type::type_error: return PyExc_TypeError;
        case nb::exception_type::buffer_error: return PyExc_BufferError;
        case nb::exception_type::import_error: return PyExc_ImportError;
        case nb::exception_type::attribute_error: return PyExc_AttributeError;
        default: return PyExc_RuntimeError;
    }
}

// Catch order matters: python_error comes first so a Python exception is restored unchanged, and
// bad_alloc precedes std::exception so memory failures become MemoryError rather than
// RuntimeError.
void set_python_error(std::exception_ptr error) noexcept {
    try {
        std::rethrow_exception(error);
    } catch (nb::python_error &e) {
        e.restore();
    } catch (const nb::builtin_exception &e) {
        PyErr_SetString(builtin_exception_type(e.type()), e.what());
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
    }
}

void raise(PyObject *type, const char *message) {
    PyErr_SetString(type, message);
    throw nb::python_error();
}

void raise(PyObject *type, const std::string &message) { raise(type, message.c_str()); }

// An instance is raised with its own type; anything else goes to PyErr_SetNone, which raises it as
// a class with no arguments.
void raise_object(nb::handle exception) {
    if (PyExceptionInstance_Check(exception.ptr()))
        PyErr_SetObject((PyObject *) Py_TYPE(exception.ptr()), exception.ptr());
    else
        PyErr_SetNone(exception.ptr());
    throw nb::python_error();
}

nb::object exception_object(const nb::python_error &error) {
    nb::object value = nb::borrow(error.value());
    nb::object traceback = error.traceback();
    if (traceback.is_valid() && !traceback.is_none())
        PyException_SetTraceback(value.ptr(), traceback.ptr());
    return value;
}

bool error_matches(const std::exception_ptr &error, PyObject *type) {
    if (!error)
        return false;
    try {
        std::rethrow_exception(error);
    } catch (nb::python_error &e) {
        return e.matches(type);
    } catch (...) {
        return false;
    }
}

}  // namespace bridge
