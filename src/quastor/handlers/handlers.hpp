// Message handlers: each takes the sender's client id and the message.
#pragma once

#include <nanobind/nanobind.h>

#include "bridge/task.hpp"

namespace quastor {

namespace nb = nanobind;
using bridge::Task;

Task<> handle_response_message(nb::object client_id, nb::object message);

}  // namespace quastor
