// The module-level callables the worker loop schedules, created once by the
// module's set-up.
#pragma once

#include <nanobind/nanobind.h>

namespace tiven {

namespace nb = nanobind;

void create_loop_callbacks();
nb::handle service_callback();       // (client, run id)
nb::handle timer_fired_callback();   // (client, key)

}  // namespace tiven
