// The argument check every message handler starts with.
#pragma once

#include <nanobind/nanobind.h>

#include "pyutil/args.hpp"

namespace quastor {

namespace nb = nanobind;

// Refuses a client id that is not text or a message that is not a map, with
// the host-style TypeError naming `operation`; returns the message as a map.
inline nb::dict checked_message(nb::handle client_id, nb::handle message, const char *operation) {
    pyutil::arg_str(client_id, operation, "client_id");
    return pyutil::arg_dict(message, operation, "message");
}

}  // namespace quastor
