// The code-inspection service's relay: the IDE's question which function is at
// a position in the editor, and the service's answer.
#include "bridge/python_errors.hpp"
#include "quastor/core/handler_support.hpp"
#include "quastor/ide/bindings.hpp"
#include "quastor/core/module_values.hpp"
#include "pyutil/args.hpp"
#include "pyutil/message.hpp"
#include "pyutil/text.hpp"
#include "quastor/core/connection_manager.hpp"

namespace quastor {

using bridge::Task;

namespace {

// Answers the IDE as if the service had found no function: "function_name" is None, and the
// request's "request_id" is echoed so the IDE can match this answer to its question.
Task<> answer_inspector_unavailable(nb::dict request) {
    nb::dict answer = pyutil::make_message({{"type", nb::str("function_at_position_result")},
                                            {"request_id", pyutil::field(request, "request_id")},
                                            {"function_name", nb::none()},
                                            {"error", nb::str("Inspector service not available")}});
    co_await manager().send_to_ide(answer);
}

}  // namespace

// Passes the IDE's request to the service unchanged and does not wait for a reply. The service's
// answer comes back separately, through handle_inspector_result.
Task<> handle_get_function_at_position(nb::object client_id, nb::object message) {
    nb::dict request = checked_message(client_id, message, "handle_get_function_at_position");
    nb::object inspector = manager().get_connection(nb::str("inspector"), nb::str("main"));
    if (inspector.is_none()) {
        log().warning("Inspector not connected, cannot process get_function_at_position");
        co_await answer_inspector_unavailable(request);
        co_return;
    }
    // A failing write to the service still answers the IDE, instead of leaving
    // its request without any answer.
    bool written = true;
    try {
        co_await manager().peer_sends.send(inspector, request);
    } catch (nb::python_error &e) {
        // Only errors derived from Exception lead to the fallback answer; anything else is
        // rethrown.
        if (!e.matches(PyExc_Exception))
            throw;
        written = false;
        log().warning("Failed to forward get_function_at_position to inspector: " +
                      pyutil::log_text(e.value()));
    }
    // The fallback is sent here, after the catch block, because C++ does not allow co_await inside
    // an exception handler.
    if (!written) {
        co_await answer_inspector_unavailable(request);
        co_return;
    }
    log().debug("Forwarded get_function_at_position to inspector");
}

// Relays the service's message to the IDE as it is, so any "request_id" it carries reaches the IDE
// untouched.
Task<> handle_inspector_result(nb::object client_id, nb::object message) {
    nb::dict result = checked_message(client_id, message, "handle_inspector_result");
    co_await manager().send_to_ide(result);
    // The message type is only turned into text when a debug record will actually be written.
    if (log().enabled(pyutil::DEBUG))
        log().debug("Forwarded " + pyutil::log_text(pyutil::field(result, "type")) + " to IDE");
}

void bind_inspector_handlers(nb::module_ &m) {
    bind_handlers(m, {{"handle_get_function_at_position", &handle_get_function_at_position},
                      {"handle_inspector_result", &handle_inspector_result}});
}

}  // namespace quastor
