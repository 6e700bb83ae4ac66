// What message handlers share: the argument check every handler starts with,
// the workbook a request names, and the binding of handlers under their
// Python names.
#pragma once

#include <initializer_list>

#include <nanobind/nanobind.h>

#include "bridge/task.hpp"
#include "pyutil/args.hpp"
#include "pyutil/message.hpp"

namespace quastor {

namespace nb = nanobind;

// Refuses a client id that is not text or a message that is not a map, with
// the host-style TypeError naming `operation` (the handler's Python name);
// returns the message as a map.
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

// A message handler under its Python name. The name must be a string literal:
// the coroutine objects the handler makes keep it for their lifetime.
struct HandlerEntry {
    const char *name;
    bridge::Task<> (*handler)(nb::object client_id, nb::object message);
};

// Binds each handler as a module function (client_id, message) that returns a
// coroutine; None reaches the handler's own argument check.
void bind_handlers(nb::module_ &m, std::initializer_list<HandlerEntry> handlers);

}  // namespace quastor
