// The WebSocket endpoint and the dispatcher of incoming messages.
#pragma once

#include <nanobind/nanobind.h>

#include "bridge/task.hpp"

namespace quastor {

namespace nb = nanobind;
using bridge::Task;

// Serves one peer connection from its request to its end.
Task<> websocket_endpoint(nb::object websocket, nb::object client_type, nb::object client_id);

// Dispatches one message of a peer: chunk pieces to the reassembly, every
// other message to the pending requests and to its handler.
Task<> handle_message(nb::object client_type, nb::object client_id, nb::object message);

// Offers a message to the pending requests of `manager`; never raises.
Task<bool> _try_handle_response(nb::object message);

// The four client types, in registry order.
bool is_client_type(nb::handle value);

}  // namespace quastor
