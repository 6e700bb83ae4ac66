// Request ids: a message's "request_id" when it is set (true by Python
// truth), else its "requestId" when set.
#pragma once

#include <nanobind/nanobind.h>

namespace quastor {

namespace nb = nanobind;
class ConnectionManager;

// The id an incoming message carries, or None.
nb::object incoming_request_id(const nb::dict &message);

// The id for an outgoing request: the message's own, else a new UUID4 text.
nb::object outgoing_request_id(const nb::dict &message);

// Offers a message from (client_type, client_id) to the pending requests.
bool offer_reply(ConnectionManager &mgr, nb::handle client_type, nb::handle client_id,
                 nb::object message);

// True when the message from (client_type, client_id) is the awaited reply to
// one of the broker's pending requests; it matches nothing yet.
bool answers_pending_request(ConnectionManager &mgr, nb::handle client_type, nb::handle client_id,
                             const nb::dict &message);

}  // namespace quastor
