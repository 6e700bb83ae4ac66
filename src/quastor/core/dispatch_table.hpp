#pragma once

#include <nanobind/nanobind.h>

namespace quastor {

namespace nb = nanobind;

// Builds MESSAGE_HANDLERS from the handlers the module holds.
nb::dict build_message_handlers();

// Number of (client type, message type) routes the broker knows.
size_t message_handler_route_count();

}  // namespace quastor
