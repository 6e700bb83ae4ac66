/*
 * Turns a caught Python error into the exception object and text that log lines use, normalising
 * the stored error first on interpreters older than 3.12.
 */
#include "tiven/core/error_text.hpp"

#include "pyutil/text.hpp"

namespace tiven {

nb::object exception_of(const nb::python_error &error) {
#if PY_VERSION_HEX >= 0x030C0000
    // From 3.12 on, the error already holds a normalised instance that carries its traceback.
    return nb::borrow(error.value());
#else
    PyObject *type = error.type().ptr();
    PyObject *value = error.value().ptr();
    nb::object traceback = error.traceback();
    PyObject *tb = traceback.is_valid() ? traceback.ptr() : nullptr;
    Py_XINCREF(type);
    Py_XINCREF(value);
    Py_XINCREF(tb);
    PyErr_NormalizeException(&type, &value, &tb);
    // A traceback is attached only when the instance has none, so one it already carries is kept.
    if (tb && value && PyExceptionInstance_Check(value)) {
        nb::object existing = nb::steal(PyException_GetTraceback(value));
        if (!existing.is_valid())
            PyException_SetTraceback(value, tb);
    }
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return value ? nb::steal(value) : nb::none();
#endif
}

std::string error_text(const nb::python_error &error) {
    try {
        return pyutil::log_text(exception_of(error));
    } catch (nb::python_error &) {
        // Turning the error into text can itself raise; the placeholder keeps logging from
        // failing.
        return "<unprintable error>";
    }
}

}  // namespace tiven
