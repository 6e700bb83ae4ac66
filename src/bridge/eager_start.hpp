// Eager starts: one of our coroutine objects runs at once, on the caller's
// stack, until it first suspends; only then does an asyncio Task take it over.
// Most handlers finish without suspending and need no Task at all.
#pragma once

#include <nanobind/nanobind.h>

namespace bridge {

namespace nb = nanobind;

// Starts `coroutine` the way an eager task factory does. Returns the Task, or
// None when the coroutine already finished; an exception it raised then goes
// to the loop's exception handler, as for a task whose exception nobody
// retrieves. Any other awaitable gets a Task at once.
nb::object start_task_eagerly(nb::handle coroutine);

// start_task_eagerly, for work that nobody awaits: the Task, if one was
// needed, is held until it finishes (see pyutil::aio::hold).
nb::object spawn_eagerly(nb::handle coroutine);

}  // namespace bridge
