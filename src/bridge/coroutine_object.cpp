// The coroutine object type. It implements the protocol of native coroutine
// objects (send, throw, close, __await__, am_send) on top of a C++ frame:
// while a C++ frame waits on a Python awaitable, every step is delegated to
// that awaitable's iterator with the semantics of `yield from`.
#include "bridge/coroutine_object.hpp"

#include <new>
#include <utility>

#include "bridge/python_errors.hpp"

namespace bridge {

namespace {

enum class State : unsigned char { Created, Suspended, Running, Finished };
enum class Step { Return, Error, Next };

struct CoroutineObject {
    PyObject_HEAD
    std::coroutine_handle<> frame;
    PromiseBase *promise;
    Driver driver;
    const char *name;
    State state;
    PyObject *replay;  // a value yielded before a Task took over, yielded again to it
};

PyTypeObject *coroutine_type = nullptr;

CoroutineObject *as_coro(PyObject *self) { return reinterpret_cast<CoroutineObject *>(self); }

void destroy_frame(CoroutineObject *self) {
    if (self->frame) {
        self->frame.destroy();
        self->frame = {};
        self->promise = nullptr;
    }
    Py_CLEAR(self->driver.inner);
    Py_CLEAR(self->driver.inner_result);
    Py_CLEAR(self->replay);
    self->driver.inner_error = {};
    self->driver.next = {};
    self->driver.leaf = {};
    self->state = State::Finished;
}

// The value carried by the StopIteration that is currently raised, or None.
// Returns false (error left set) when another exception is raised.
bool fetch_stop_iteration_value(PyObject **value) {
    if (!PyErr_Occurred()) {
        *value = Py_NewRef(Py_None);
        return true;
    }
    if (!PyErr_ExceptionMatches(PyExc_StopIteration))
        return false;
    PyObject *type, *exc, *tb;
    PyErr_Fetch(&type, &exc, &tb);
    PyErr_NormalizeException(&type, &exc, &tb);
    *value = exc ? PyObject_GetAttrString(exc, "value") : nullptr;
    Py_XDECREF(type);
    Py_XDECREF(exc);
    Py_XDECREF(tb);
    if (!*value) {
        PyErr_Clear();
        *value = Py_NewRef(Py_None);
    }
    return true;
}

// Steps the iterator the leaf frame waits on. Step::Next leaves the yielded
// value in *out; otherwise the leaf frame is scheduled with the iterator's
// result or error and the iterator is dropped.
Step send_inner(Driver &d, PyObject *value, PyObject **out) {
    PyObject *result = nullptr;
#if PY_VERSION_HEX >= 0x030A0000
    PySendResult r = PyIter_Send(d.inner, value, &result);
    if (r == PYGEN_NEXT) {
        *out = result;
        return Step::Next;
    }
    bool returned = (r == PYGEN_RETURN);
#else
    if (value == Py_None && PyIter_Check(d.inner))
        result = Py_TYPE(d.inner)->tp_iternext(d.inner);
    else
        result = PyObject_CallMethod(d.inner, "send", "O", value);
    if (result) {
        *out = result;
        return Step::Next;
    }
    bool returned = fetch_stop_iteration_value(&result);
#endif
    Py_CLEAR(d.inner);
    if (returned)
        d.inner_result = result;
    else
        d.inner_error = std::make_exception_ptr(nb::python_error());
    d.next = d.leaf;
    return Step::Return;
}

// Schedules the leaf frame to raise the given exception at its await.
void raise_in_leaf(Driver &d, PyObject *exc) {
    PyErr_SetObject((PyObject *) Py_TYPE(exc), exc);
    d.inner_error = std::make_exception_ptr(nb::python_error());
    d.next = d.leaf;
}

// Throws into the iterator the leaf frame waits on, as `yield from` does:
// GeneratorExit closes the iterator and is raised in our frame; any other
// exception goes to the iterator's own throw(), or straight to our frame when
// it has none.
Step throw_inner(Driver &d, PyObject *exc, PyObject **out) {
    if (PyErr_GivenExceptionMatches(exc, PyExc_GeneratorExit)) {
        PyObject *close = PyObject_GetAttrString(d.inner, "close");
        Py_CLEAR(d.inner);
        if (!close) {
            PyErr_Clear();
        } else {
            PyObject *r = PyObject_CallNoArgs(close);
            Py_DECREF(close);
            if (!r) {
                d.inner_error = std::make_exception_ptr(nb::python_error());
                d.next = d.leaf;
                return Step::Return;
            }
            Py_DECREF(r);
        }
        raise_in_leaf(d, exc);
        return Step::Return;
    }
    PyObject *thrower = PyObject_GetAttrString(d.inner, "throw");
    if (!thrower) {
        PyErr_Clear();
        Py_CLEAR(d.inner);
        raise_in_leaf(d, exc);
        return Step::Return;
    }
    PyObject *result = PyObject_CallOneArg(thrower, exc);
    Py_DECREF(thrower);
    if (result) {
        *out = result;
        return Step::Next;
    }
    Py_CLEAR(d.inner);
    if (fetch_stop_iteration_value(&result))
        d.inner_result = result;
    else
        d.inner_error = std::make_exception_ptr(nb::python_error());
    d.next = d.leaf;
    return Step::Return;
}

// Runs ready frames until the outermost one finishes or one waits on a fresh
// Python iterator, whose first step is taken at once (as `yield from` does).
Step run(CoroutineObject *self, PyObject **out) {
    Driver &d = self->driver;
    for (;;) {
        d.run();
        if (self->frame.done()) {
            PromiseBase *p = self->promise;
            Step step = Step::Return;
            if (p->error) {
                set_python_error(p->error);
                step = Step::Error;
            } else {
                try {
                    *out = p->result_to_python().release().ptr();
                } catch (...) {
                    set_python_error(std::current_exception());
                    step = Step::Error;
                }
            }
            destroy_frame(self);
            return step;
        }
        if (!d.inner) {
            destroy_frame(self);
            PyErr_SetString(PyExc_RuntimeError, "C++ coroutine suspended without an awaitable");
            return Step::Error;
        }
        if (send_inner(d, Py_None, out) == Step::Next) {
            self->state = State::Suspended;
            return Step::Next;
        }
    }
}

// One step of the coroutine: send `value`, or throw `exc` when it is not null.
Step step(CoroutineObject *self, PyObject *value, PyObject *exc, PyObject **out) {
    *out = nullptr;
    switch (self->state) {
        case State::Running:
            PyErr_SetString(PyExc_ValueError, "coroutine already executing");
            return Step::Error;
        case State::Finished:
            if (exc)
                PyErr_SetObject((PyObject *) Py_TYPE(exc), exc);
            else
                PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
            return Step::Error;
        case State::Created:
            if (exc) {
                destroy_frame(self);
                PyErr_SetObject((PyObject *) Py_TYPE(exc), exc);
                return Step::Error;
            }
            if (value != Py_None) {
                PyErr_SetString(PyExc_TypeError,
                                "can't send non-None value to a just-started coroutine");
                return Step::Error;
            }
            self->state = State::Running;
            self->driver.next = self->frame;
            return run(self, out);
        case State::Suspended:
            break;
    }
    if (self->replay) {
        PyObject *replay = std::exchange(self->replay, nullptr);
        if (!exc && value == Py_None) {
            *out = replay;
            return Step::Next;
        }
        Py_DECREF(replay);
    }
    self->state = State::Running;
    Driver &d = self->driver;
    Step s;
    if (!d.inner) {
        // Only reachable after the garbage collector cleared our references.
        PyErr_SetString(PyExc_RuntimeError, "coroutine lost its awaitable");
        d.inner_error = std::make_exception_ptr(nb::python_error());
        d.next = d.leaf;
        s = Step::Return;
    } else {
        s = exc ? throw_inner(d, exc, out) : send_inner(d, value, out);
    }
    if (s == Step::Next) {
        self->state = State::Suspended;
        return s;
    }
    return run(self, out);
}

// Raises StopIteration(value) the way a returning generator does; the
// exception object is built here because PyErr_SetObject would unpack a
// tuple value into several arguments.
void raise_stop_iteration(PyObject *value) {
    if (value == Py_None) {
        PyErr_SetNone(PyExc_StopIteration);
        return;
    }
    PyObject *exc = PyObject_CallOneArg(PyExc_StopIteration, value);
    if (exc) {
        PyErr_SetObject(PyExc_StopIteration, exc);
        Py_DECREF(exc);
    }
}

// One step as the generator protocol reports it: the yielded value, or
// null with StopIteration (carrying the return value) or the error set.
PyObject *step_as_generator(PyObject *self, PyObject *value, PyObject *exc) {
    PyObject *out;
    switch (step(as_coro(self), value, exc, &out)) {
        case Step::Next: return out;
        case Step::Return:
            raise_stop_iteration(out);
            Py_DECREF(out);
            return nullptr;
        default: return nullptr;
    }
}

PyObject *method_send(PyObject *self, PyObject *value) { return step_as_generator(self, value, nullptr); }

PyObject *iternext(PyObject *self) { return step_as_generator(self, Py_None, nullptr); }

#if PY_VERSION_HEX >= 0x030A0000
PySendResult am_send(PyObject *self, PyObject *value, PyObject **result) {
    switch (step(as_coro(self), value, nullptr, result)) {
        case Step::Next: return PYGEN_NEXT;
        case Step::Return: return PYGEN_RETURN;
        default: return PYGEN_ERROR;
    }
}
#endif

// Builds the exception instance that throw(type[, value[, traceback]]) means.
PyObject *exception_from_throw_args(PyObject *args) {
    PyObject *type = nullptr, *value = Py_None, *tb = Py_None;
    if (!PyArg_UnpackTuple(args, "throw", 1, 3, &type, &value, &tb))
        return nullptr;
    if (tb != Py_None && !PyTraceBack_Check(tb)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return nullptr;
    }
    PyObject *exc;
    if (PyExceptionInstance_Check(type)) {
        if (value != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return nullptr;
        }
        exc = Py_NewRef(type);
    } else if (PyExceptionClass_Check(type)) {
        if (value != Py_None && PyObject_IsInstance(value, type) == 1)
            exc = Py_NewRef(value);
        else if (value == Py_None)
            exc = PyObject_CallNoArgs(type);
        else if (PyTuple_Check(value))
            exc = PyObject_Call(type, value, nullptr);
        else
            exc = PyObject_CallOneArg(type, value);
        if (!exc)
            return nullptr;
    } else {
        PyErr_Format(PyExc_TypeError,
                     "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(type)->tp_name);
        return nullptr;
    }
    if (tb != Py_None)
        PyException_SetTraceback(exc, tb);
    return exc;
}

PyObject *method_throw(PyObject *self, PyObject *args) {
    PyObject *exc = exception_from_throw_args(args);
    if (!exc)
        return nullptr;
    PyObject *result = step_as_generator(self, Py_None, exc);
    Py_DECREF(exc);
    return result;
}

// close(): closes the awaited iterator first, then raises GeneratorExit in
// the C++ frame so that its clean-up (destructors, catch blocks) runs.
PyObject *method_close(PyObject *self, PyObject *) {
    CoroutineObject *coro = as_coro(self);
    if (coro->state == State::Created) {
        destroy_frame(coro);
        Py_RETURN_NONE;
    }
    if (coro->state == State::Finished)
        Py_RETURN_NONE;
    PyObject *exc = PyObject_CallNoArgs(PyExc_GeneratorExit);
    if (!exc)
        return nullptr;
    PyObject *out;
    Step s = step(coro, Py_None, exc, &out);
    Py_DECREF(exc);
    if (s == Step::Next) {
        Py_DECREF(out);
        PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
        return nullptr;
    }
    if (s == Step::Return) {
        Py_DECREF(out);
        Py_RETURN_NONE;
    }
    if (PyErr_ExceptionMatches(PyExc_GeneratorExit) || PyErr_ExceptionMatches(PyExc_StopIteration)) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    return nullptr;
}

PyObject *am_await(PyObject *self) { return Py_NewRef(self); }

void finalize(PyObject *self) {
    CoroutineObject *coro = as_coro(self);
    if (coro->state == State::Finished)
        return;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (coro->state == State::Created) {
        if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%s' was never awaited",
                             coro->name) < 0)
            PyErr_WriteUnraisable(self);
        destroy_frame(coro);
    } else {
        PyObject *r = method_close(self, nullptr);
        if (r)
            Py_DECREF(r);
        else
            PyErr_WriteUnraisable(self);
    }
    PyErr_Restore(type, value, tb);
}

int traverse(PyObject *self, visitproc visit, void *arg) {
    CoroutineObject *coro = as_coro(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(coro->driver.inner);
    Py_VISIT(coro->driver.inner_result);
    Py_VISIT(coro->replay);
    return 0;
}

int clear(PyObject *self) {
    CoroutineObject *coro = as_coro(self);
    Py_CLEAR(coro->driver.inner);
    Py_CLEAR(coro->driver.inner_result);
    Py_CLEAR(coro->replay);
    return 0;
}

void dealloc(PyObject *self) {
    if (PyObject_CallFinalizerFromDealloc(self) < 0)
        return;  // resurrected by the finalizer
    PyObject_GC_UnTrack(self);
    CoroutineObject *coro = as_coro(self);
    destroy_frame(coro);
    coro->driver.~Driver();
    PyTypeObject *type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject *repr(PyObject *self) {
    return PyUnicode_FromFormat("<coroutine object %s at %p>", as_coro(self)->name, self);
}

PyObject *get_name(PyObject *self, void *) { return PyUnicode_FromString(as_coro(self)->name); }

PyObject *get_running(PyObject *self, void *) {
    return PyBool_FromLong(as_coro(self)->state == State::Running);
}

PyObject *get_await(PyObject *self, void *) {
    PyObject *inner = as_coro(self)->driver.inner;
    return Py_NewRef(inner ? inner : Py_None);
}

PyObject *get_none(PyObject *, void *) { Py_RETURN_NONE; }

PyMethodDef methods[] = {
    {"send", method_send, METH_O, "send(arg) -> send 'arg' into coroutine,\nreturn next yielded value or raise StopIteration."},
    {"throw", method_throw, METH_VARARGS, "throw(value)\nthrow(type[,value[,traceback]])\n\nRaise exception in coroutine."},
    {"close", method_close, METH_NOARGS, "close() -> raise GeneratorExit inside coroutine."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_name, nullptr, nullptr, nullptr},
    {"cr_running", get_running, nullptr, nullptr, nullptr},
    {"cr_await", get_await, nullptr, nullptr, nullptr},
    {"cr_frame", get_none, nullptr, nullptr, nullptr},
    {"cr_code", get_none, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_dealloc, (void *) dealloc},
    {Py_tp_finalize, (void *) finalize},
    {Py_tp_traverse, (void *) traverse},
    {Py_tp_clear, (void *) clear},
    {Py_tp_repr, (void *) repr},
    {Py_tp_iternext, (void *) iternext},
    {Py_tp_methods, methods},
    {Py_tp_getset, getset},
    {Py_am_await, (void *) am_await},
#if PY_VERSION_HEX >= 0x030A0000
    {Py_am_send, (void *) am_send},
#endif
    {0, nullptr},
};

}  // namespace

void init_coroutine_type(nb::handle module) {
    if (coroutine_type)
        return;
    nb::str module_name = nb::borrow<nb::str>(module.attr("__name__"));
    static std::string qualified;
    qualified = std::string(module_name.c_str()) + ".coroutine";
    PyType_Spec spec = {qualified.c_str(), (int) sizeof(CoroutineObject), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, slots};
    PyObject *type = PyType_FromSpec(&spec);
    if (!type)
        throw nb::python_error();
    coroutine_type = (PyTypeObject *) type;
    nb::module_::import_("collections.abc").attr("Coroutine").attr("register")(nb::handle(type));
    module.attr("coroutine") = nb::handle(type);
}

bool is_coroutine_object(nb::handle obj) { return Py_TYPE(obj.ptr()) == coroutine_type; }

bool run_until_suspended(nb::handle coroutine, nb::object &error) {
    CoroutineObject *coro = as_coro(coroutine.ptr());
    PyObject *out;
    switch (step(coro, Py_None, nullptr, &out)) {
        case Step::Return:
            Py_DECREF(out);
            return true;
        case Step::Next:
            // Whatever the first step yielded (a future to wait for, or None
            // for a bare yield) is yielded again to the Task that takes over.
            coro->replay = out;
            return false;
        default: {
            PyObject *type, *value, *tb;
            PyErr_Fetch(&type, &value, &tb);
            PyErr_NormalizeException(&type, &value, &tb);
            if (tb)
                PyException_SetTraceback(value, tb);
            error = nb::steal(value);
            Py_XDECREF(type);
            Py_XDECREF(tb);
            return true;
        }
    }
}

nb::object make_coroutine(std::coroutine_handle<> frame, PromiseBase *promise, const char *name) {
    auto *self = PyObject_GC_New(CoroutineObject, coroutine_type);
    if (!self) {
        frame.destroy();
        throw nb::python_error();
    }
    new (&self->driver) Driver();
    self->frame = frame;
    self->promise = promise;
    self->name = name;
    self->state = State::Created;
    self->replay = nullptr;
    promise->driver = &self->driver;
    PyObject_GC_Track((PyObject *) self);
    return nb::steal((PyObject *) self);
}

}  // namespace bridge
