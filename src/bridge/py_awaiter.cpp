// Suspending a C++ frame on a Python awaitable: the frame hands the awaitable's
// iterator to its driver, which steps it exactly as `yield from` would.
#include "bridge/task.hpp"

#include "bridge/python_errors.hpp"

namespace bridge {

// Returns the iterator that `await obj` would step, as the interpreter does:
// a native coroutine or generator-based coroutine is its own iterator,
// anything else must offer `__await__` returning a plain iterator.
static PyObject *awaitable_iterator(PyObject *obj) {
    if (PyCoro_CheckExact(obj)) {
        Py_INCREF(obj);
        return obj;
    }
    if (PyGen_CheckExact(obj)) {
        auto *code = (PyCodeObject *) PyObject_GetAttrString(obj, "gi_code");
        if (!code)
            return nullptr;
        bool iterable_coroutine = PyCode_Check(code) && (code->co_flags & CO_ITERABLE_COROUTINE);
        Py_DECREF(code);
        if (iterable_coroutine) {
            Py_INCREF(obj);
            return obj;
        }
    }
    PyTypeObject *type = Py_TYPE(obj);
    unaryfunc getter = type->tp_as_async ? type->tp_as_async->am_await : nullptr;
    if (!getter) {
        PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression",
                     type->tp_name);
        return nullptr;
    }
    PyObject *iter = getter(obj);
    if (!iter)
        return nullptr;
    if (!PyIter_Check(iter)) {
        PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'",
                     Py_TYPE(iter)->tp_name);
        Py_DECREF(iter);
        return nullptr;
    }
    if (PyCoro_CheckExact(iter)) {
        PyErr_SetString(PyExc_TypeError, "__await__() returned a coroutine");
        Py_DECREF(iter);
        return nullptr;
    }
    return iter;
}

void PyAwaiter::suspend_on(std::coroutine_handle<> frame) {
    PyObject *iter = awaitable_iterator(awaitable.ptr());
    driver->leaf = frame;
    if (!iter) {
        // Not awaitable: the frame resumes at once and raises the error.
        driver->inner_error = std::make_exception_ptr(nb::python_error());
        driver->next = frame;
        return;
    }
    driver->inner = iter;
}

nb::object PyAwaiter::await_resume() {
    if (driver->inner_error)
        std::rethrow_exception(std::exchange(driver->inner_error, {}));
    return nb::steal(std::exchange(driver->inner_result, nullptr));
}

}  // namespace bridge
