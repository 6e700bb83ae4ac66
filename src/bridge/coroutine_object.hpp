// The Python face of a C++ Task: a coroutine object that asyncio accepts
// anywhere a native coroutine is accepted (create_task, gather, wait_for,
// run_coroutine_threadsafe, Task.cancel), registered as a
// collections.abc.Coroutine.
#pragma once

#include "bridge/task.hpp"

namespace bridge {

// Creates the coroutine type; call once from a module's set-up. Registers the
// type with collections.abc.Coroutine.
void init_coroutine_type(nb::handle module);

// Wraps an unstarted Task in a new Python coroutine object. `name` is the
// operation's name, used as the object's __name__ / __qualname__ (for
// reprs and the "never awaited" warning); it must outlive the object.
nb::object make_coroutine(std::coroutine_handle<> frame, PromiseBase *promise, const char *name);

bool is_coroutine_object(nb::handle obj);

// Runs one of our coroutine objects until it first suspends, as an eager task
// start does. Returns true when it finished at once (`error` then holds the
// exception it raised, if any); false when it suspended: hand it to a Task,
// which continues from that suspension.
bool run_until_suspended(nb::handle coroutine, nb::object &error);

template <typename T> nb::object to_python(Task<T> task, const char *name) {
    auto frame = task.release();
    return make_coroutine(frame, &frame.promise(), name);
}

// Binding helpers: expose a C++ coroutine function (or member function) as a
// Python callable returning a coroutine object. The arguments are taken by
// value, so the frame owns them for as long as it lives.
template <typename T, typename... A>
auto coroutine_function(Task<T> (*fn)(A...), const char *name) {
    return [fn, name](A... args) -> nb::object { return to_python(fn(std::forward<A>(args)...), name); };
}

template <typename C, typename T, typename... A>
auto coroutine_method(Task<T> (C::*fn)(A...), const char *name) {
    return [fn, name](C &self, A... args) -> nb::object {
        return to_python((self.*fn)(std::forward<A>(args)...), name);
    };
}

}  // namespace bridge
