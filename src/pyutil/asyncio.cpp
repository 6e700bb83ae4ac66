/*
 * Looks asyncio up lazily and keeps what it finds in function-local statics. Each accessor fetches
 * its attribute on first use and holds that reference for the rest of the process. spawn and hold
 * put a task into one shared set, and the task's done callback takes it out again, so
 * held_task_count reports the tasks that are still running.
 */
#include "pyutil/asyncio.hpp"

namespace pyutil::aio {

namespace {

PyObject *cached(const char *name) {
    PyObject *value = PyObject_GetAttrString(module().ptr(), name);
    if (!value)
        throw nb::python_error();
    // The new reference from PyObject_GetAttrString is never released. If the look-up throws, the
    // static that called it stays uninitialised and the next call tries again.
    return value;  // kept for the life of the process
}

// Tasks started by spawn() or given to hold() and not finished yet.
nb::set &held_tasks() {
    // Allocated on the heap and never freed, so no destructor runs on the set at process exit.
    static nb::set *tasks = new nb::set();
    return *tasks;
}

}  // namespace

nb::handle module() {
    static PyObject *asyncio = nullptr;
    if (!asyncio) {
        // Keeps the new reference for good; a failed import leaves the pointer null, so a later
        // call imports again.
        asyncio = PyImport_ImportModule("asyncio");
        if (!asyncio)
            throw nb::python_error();
    }
    return asyncio;
}

nb::object create_task(nb::handle coroutine) {
    static PyObject *fn = cached("create_task");
    return nb::handle(fn)(coroutine);
}

nb::object get_event_loop() {
    static PyObject *fn = cached("get_event_loop");
    return nb::handle(fn)();
}

nb::object sleep(double seconds) {
    static PyObject *fn = cached("sleep");
    return nb::handle(fn)(seconds);
}

nb::object wait_for(nb::handle awaitable, double timeout) {
    static PyObject *fn = cached("wait_for");
    return nb::handle(fn)(awaitable, nb::arg("timeout") = timeout);
}

nb::handle cancelled_error() {
    static PyObject *cls = cached("CancelledError");
    return cls;
}

nb::handle timeout_error() {
    static PyObject *cls = cached("TimeoutError");
    return cls;
}

nb::object spawn(nb::handle coroutine) { return hold(create_task(coroutine)); }

nb::object hold(nb::object task) {
    nb::set &tasks = held_tasks();
    tasks.add(task);
    // set.discard removes the task once it finishes and does nothing if it is already gone.
    // Holding the same task twice keeps one entry in the set.
    task.attr("add_done_callback")(tasks.attr("discard"));
    return task;
}

size_t held_task_count() { return nb::len(held_tasks()); }

}  // namespace pyutil::aio
