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

// Keeps a reference to `task` until it finishes (what spawn does for the
// tasks it creates); returns the task.
nb::object hold(nb::object task);

// Number of spawned tasks not finished yet.
size_t held_task_count();

}  // namespace pyutil::aio
