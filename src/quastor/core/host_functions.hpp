// What the host web application binds or calls besides the endpoint: the
// HTTP entries, the start and stop hooks and the configuration calls.
#pragma once

#include <nanobind/nanobind.h>

#include "bridge/task.hpp"

namespace quastor {

namespace nb = nanobind;
using bridge::Task;

Task<> startup_event();
Task<> shutdown_event();
Task<nb::object> bulk_message(nb::object base64_message);
Task<nb::object> root();
Task<nb::object> get_connections();
void set_port(nb::object port);
void initialize_ide_manager(nb::object server_port, nb::object watchdog_port,
                            nb::object auth_token, nb::object docs_port);

}  // namespace quastor
