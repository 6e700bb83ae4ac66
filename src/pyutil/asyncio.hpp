// The asyncio functions the C++ side calls, looked up once.
#pragma once

#include <nanobind/nanobind.h>

#include "pyutil/compat.hpp"

namespace pyutil::aio {

namespace nb = nanobind;

nb::handle module();                 // asyncio
nb::object create_task(nb::handle coroutine);
nb::object get_event_loop();
nb::object sleep(double seconds);    // an awaitable
nb::object wait_for(nb::handle awaitable, double timeout);
nb::handle cancelled_error();        // asyncio.CancelledError
nb::handle timeout_error();          // asyncio.TimeoutError

// Starts `coroutine` as a Task that nobody awaits and keeps a reference to it
// until it finishes, so the event loop (which holds tasks weakly) cannot lose it.
nb::object spawn(nb::handle coroutine);

// Starts `coroutine` the way an eager task factory does: one of our own
// coroutine objects runs at once until it first suspends, and only then does
// a Task take it over (most handlers finish without suspending, and need no
// Task at all). Returns the Task, or None when the coroutine already finished;
// an exception it raised then goes to the loop's exception handler, as for a
// task whose exception nobody retrieves.
nb::object start_task_eagerly(nb::handle coroutine);

// start_task_eagerly, for work that nobody awaits: the Task, if one was
// needed, is held like spawn's until it finishes.
nb::object spawn_eagerly(nb::handle coroutine);

// Number of spawned tasks not finished yet.
size_t held_task_count();

}  // namespace pyutil::aio
