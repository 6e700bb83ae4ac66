// What every request from the broker to a workbook's add-in shares: its
// time-out, and the failures that turn into a fallback result.
#pragma once

#include <string>

#include <nanobind/nanobind.h>

#include "bridge/task.hpp"

namespace quastor {

namespace nb = nanobind;
class ConnectionManager;

// Seconds a request to an add-in waits for its reply: the module value
// ADDIN_REQUEST_TIMEOUT (10.0), read at each request so that it can be changed.
double addin_request_timeout();

struct AddinReply {
    nb::object reply;     // the reply map; None when the request failed
    std::string failure;  // the error's text when it failed
    bool failed() const { return reply.is_none(); }
};

// Sends `request` to the workbook's add-in and waits for the reply. An add-in
// that is not connected or does not answer in time is a failed request (the
// host's ConnectionError or TimeoutError); any other failure propagates.
bridge::Task<AddinReply> ask_addin(ConnectionManager &mgr, nb::object workbook_id,
                                   nb::object request);

}  // namespace quastor
