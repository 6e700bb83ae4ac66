/*
 * Routes each incoming peer message. A "chunk" piece goes to the manager's reassembly, and a
 * completed whole is dispatched again as an ordinary message. Any other message is first offered
 * to the pending requests, then logged at debug level, then passed to the handler MESSAGE_HANDLERS
 * holds for its client type and type, or reported with a warning when none exists. Failures while
 * matching replies are logged rather than raised, so a bad reply never stops its own dispatch.
 */
#include "quastor/core/dispatch.hpp"

#include "bridge/python_errors.hpp"

#include "quastor/core/request_ids.hpp"
#include "quastor/core/module_values.hpp"
#include "pyutil/args.hpp"
#include "pyutil/text.hpp"
#include "pyutil/values.hpp"
#include "quastor/core/connection_manager.hpp"

namespace quastor {

using pyutil::arg_dict;
using pyutil::arg_str;

// Only an exact str counts, so a str subclass is refused even when its value matches.
bool is_client_type(nb::handle value) {
    if (!PyUnicode_CheckExact(value.ptr()))
        return false;
    std::string_view t = pyutil::utf8(value);
    return t == "addin" || t == "ide" || t == "kernel" || t == "inspector";
}

namespace {

// Matching errors are logged, never raised: the message is dispatched anyway.
void offer_to_pending_requests(nb::handle client_type, nb::handle client_id, nb::object message) {
    try {
        offer_reply(manager(), client_type, client_id, std::move(message));
    } catch (nb::python_error &e) {
        // Only Exception subclasses are logged here; anything else, such as a task cancellation,
        // is rethrown.
        if (!e.matches(PyExc_Exception))
            throw;
        log().log_exception(pyutil::ERROR, "Error handling response: " + pyutil::str_of(e.value()),
                            bridge::exception_object(e));
    }
}

void log_received(nb::handle client_type, const nb::dict &message, PyObject *type) {
    // Checked first so the log line's strings are built only when debug output is on.
    if (!log().enabled(pyutil::DEBUG))
        return;
    PyObject *request_id = pyutil::lookup(message, "request_id");
    log().debug("[TIMING] Received from " + pyutil::str_of(client_type) +
                ": type=" + (type ? pyutil::log_text(type) : std::string("None")) +
                ", request_id=" + (request_id ? pyutil::log_text(request_id) : std::string("N/A")));
}

// MESSAGE_HANDLERS[client_type][type], or null when there is none.
nb::object find_handler(nb::handle client_type, PyObject *type) {
    nb::object table = module_value("MESSAGE_HANDLERS");
    // Uses dict.get so that an unknown client type gives None instead of raising.
    nb::object by_type = nb::borrow(table).attr("get")(client_type);
    if (by_type.is_none())
        return nb::object();
    // A message without a "type" field is looked up under the key None.
    PyObject *handler = pyutil::lookup(by_type, type ? type : Py_None);
    if (!handler)
        return nb::object();
    return nb::borrow(handler);
}

}  // namespace

Task<> handle_message(nb::object client_type, nb::object client_id, nb::object message) {
    arg_str(client_type, "handle_message", "client_type");
    arg_str(client_id, "handle_message", "client_id");
    nb::dict msg = arg_dict(message, "handle_message", "message");

    PyObject *type = pyutil::lookup(msg, "type");
    if (type && PyUnicode_CheckExact(type) && pyutil::utf8(type) == "chunk") {
        nb::object whole = co_await manager()._handle_chunk_message(client_type, client_id, msg);
        // The reassembly yields None or a falsy value while pieces are still missing; only a
        // completed message is dispatched.
        if (!whole.is_none() && pyutil::truth(whole))
            co_await handle_message(client_type, client_id, whole);
        co_return;
    }
    // Takes a new reference, so the type object stays alive for the lookup and the warning below
    // even if offering the message changes its dict.
    nb::object type_ref = nb::borrow(type ? type : Py_None);

    // Offered before the handler lookup, so a reply still reaches its waiter when no handler
    // exists for its type.
    offer_to_pending_requests(client_type, client_id, msg);
    log_received(client_type, msg, type);

    nb::object handler = find_handler(client_type, type_ref.ptr());
    if (!handler.is_valid()) {
        log().warning("No handler for " + pyutil::str_of(client_type) + "/" +
                      pyutil::log_text(type_ref));
        co_return;
    }
    co_await bridge::await_py(handler(client_id, msg));
}

namespace {
PyObject *own_handle_message = nullptr;  // borrowed: identity only
}  // namespace

void note_own_handle_message(nb::handle function) { own_handle_message = function.ptr(); }

bool is_own_handle_message(nb::handle function) { return function.ptr() == own_handle_message; }

Task<bool> _try_handle_response(nb::object message) {
    try {
        co_return manager().handle_response(message);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception))
            throw;
        log().log_exception(pyutil::ERROR, "Error handling response: " + pyutil::str_of(e.value()),
                            bridge::exception_object(e));
    }
    co_return false;
}

}  // namespace quastor
