// A small extension that exercises the coroutine bridge from Python tests and
// benchmarks. It is not used by the broker or the IDE client.
#include <nanobind/nanobind.h>

#include "bridge/coroutine_object.hpp"
#include "bridge/eager_start.hpp"
#include "pyutil/args.hpp"
#include "bridge/python_errors.hpp"
#include "pyutil/asyncio.hpp"

namespace nb = nanobind;
using bridge::Task;

namespace {

// Appends a word to a Python list when destroyed: shows that C++ frames unwind.
struct Trace {
    // The list gets the word appended when the Trace is destroyed, whether the coroutine finishes
    // or leaves with an exception.
    nb::list log;
    const char *word;
    ~Trace() { log.append(word); }
};

Task<nb::object> await_value(nb::object awaitable) { co_return co_await bridge::await_py(awaitable); }

// Awaits the items one after another in list order, not concurrently; an empty list gives an empty
// list.
Task<nb::object> await_all(nb::list awaitables) {
    nb::list results;
    for (nb::handle a : awaitables)
        results.append(co_await bridge::await_py(nb::borrow(a)));
    co_return results;
}

// Nests `depth` C++ coroutine frames; chain(3) returns 1+1+1+0 = 3.
Task<long long> chain(long long depth) {
    if (depth == 0)
        co_return 0;
    co_return 1 + co_await chain(depth - 1);
}

// The Python awaitable is awaited only in the innermost of depth+1 frames, and its result passes
// up through every frame unchanged.
Task<nb::object> chain_then_await(long long depth, nb::object awaitable) {
    if (depth == 0)
        co_return co_await bridge::await_py(awaitable);
    co_return co_await chain_then_await(depth - 1, awaitable);
}

Task<nb::object> traced_await(nb::object awaitable, nb::list log) {
    Trace outer{log, "outer frame unwound"};
    // On success the log reads "inner frame unwound", then "completed", then "outer frame
    // unwound". If the awaitable raises, "completed" is skipped but both Trace words are still
    // appended.
    nb::object result = co_await [](nb::object a, nb::list l) -> Task<nb::object> {
        Trace inner{l, "inner frame unwound"};
        co_return co_await bridge::await_py(a);
    }(awaitable, log);
    log.append("completed");
    co_return result;
}

// Catches any Python exception raised by the awaitable and returns it.
Task<nb::object> catch_exception(nb::object awaitable) {
    try {
        co_await bridge::await_py(awaitable);
    } catch (nb::python_error &e) {
        co_return bridge::exception_object(e);
    }
    // Reached when the awaitable finished without raising.
    co_return nb::none();
}

Task<void> raise_type_error(nb::str message) {
    bridge::raise(PyExc_TypeError, message.c_str());
    // co_return is what makes this body a coroutine returning Task<void>.
    co_return;
}

Task<nb::object> raise_through_child(nb::object awaitable) {
    // Any exception from the awaitable has to cross the child coroutine's frame before it reaches
    // this one.
    co_return co_await [](nb::object a) -> Task<nb::object> {
        co_return co_await bridge::await_py(a);
    }(awaitable);
}

Task<void> noop() { co_return; }

Task<long long> await_many(nb::object factory, long long count) {
    long long done = 0;
    for (long long i = 0; i < count; ++i) {
        // factory is called on each pass, so every iteration awaits a new awaitable. A count of
        // zero or less returns 0 without calling it.
        co_await bridge::await_py(factory());
        ++done;
    }
    co_return done;
}

Task<long long> await_cpp_many(long long count) {
    long long sum = 0;
    for (long long i = 0; i < count; ++i)
        sum += co_await chain(1);
    co_return sum;
}

// Starts a C++ coroutine awaiting `awaitable` as a task that nobody awaits;
// the task stays referenced until it finishes.
void spawn_detached(nb::object awaitable) {
    // to_python wraps the Task as a Python coroutine object, and spawn keeps the resulting asyncio
    // task referenced until it completes.
    pyutil::aio::spawn(bridge::to_python(await_value(awaitable), "await_value"));
}

}  // namespace

NB_MODULE(_bridge_probe, m) {
    // Registers the coroutine type on the module before the bindings below that return coroutine
    // objects.
    bridge::init_coroutine_type(m);
    m.def("await_value", bridge::coroutine_function(&await_value, "await_value"));
    m.def("await_all", bridge::coroutine_function(&await_all, "await_all"));
    m.def("chain", bridge::coroutine_function(&chain, "chain"));
    m.def("chain_then_await", bridge::coroutine_function(&chain_then_await, "chain_then_await"));
    m.def("traced_await", bridge::coroutine_function(&traced_await, "traced_await"));
    m.def("catch_exception", bridge::coroutine_function(&catch_exception, "catch_exception"));
    m.def("raise_type_error", bridge::coroutine_function(&raise_type_error, "raise_type_error"));
    m.def("raise_through_child", bridge::coroutine_function(&raise_through_child, "raise_through_child"));
    m.def("noop", bridge::coroutine_function(&noop, "noop"));
    m.def("await_many", bridge::coroutine_function(&await_many, "await_many"));
    m.def("spawn_detached", &spawn_detached);
    // Lets tests check that tasks started by spawn_detached leave the held set once they finish.
    m.def("held_task_count", &pyutil::aio::held_task_count);
    m.def("start_task_eagerly", [](nb::object coroutine) { return bridge::start_task_eagerly(coroutine); });
    m.def("await_cpp_many", bridge::coroutine_function(&await_cpp_many, "await_cpp_many"));
}
