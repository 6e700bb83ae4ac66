// What message handlers share: the argument check every handler starts with,
// and the workbook a request names.
#pragma once

#include <nanobind/nanobind.h>

#include "pyutil/args.hpp"
#include "pyutil/message.hpp"

namespace quastor {

namespace nb = nanobind;

// Refuses a client id that is not text or a message that is not a map, with
// the host-style TypeError naming `operation`; returns the message as a map.
inline nb::dict checked_message(nb::handle client_id, nb::handle message, const char *operation) {
    pyutil::arg_str(client_id, operation, "client_id");
    return pyutil::arg_dict(message, operation, "message");
}

// The workbook a request names under "workbook_id" (when set by Python
// truth), else the sender's own.
inline nb::object requested_workbook(const nb::dict &request, const nb::object &client_id) {
    return pyutil::truthy_field(request, "workbook_id") ? pyutil::field(request, "workbook_id")
                                                        : client_id;
}

}  // namespace quastor
