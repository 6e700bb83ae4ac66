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

// The module's own `handle_message` function, noted once it is bound: while
// the module attribute is that function, the endpoint calls the dispatcher
// straight from C++ (a replaced attribute is called as it is). Compared by
// identity only, never called.
void note_own_handle_message(nb::handle function);
bool is_own_handle_message(nb::handle function);

// Offers a message to the pending requests of `manager`; never raises.
Task<bool> _try_handle_response(nb::object message);

// The four client types, in registry order.
bool is_client_type(nb::handle value);

}  // namespace quastor
