/*
 * Implements what the host calls outside the message endpoint: start and stop hooks, the status,
 * connection-list and bulk HTTP entries, and two configuration setters. Broker state is read
 * through module values at call time, so set_port and initialize_ide_manager affect later calls,
 * such as startup_event launching the inspector on the stored `_port`. bulk_message decodes its
 * text, checks the client type and id, and passes the message to the module's `handle_message`.
 */
#include "quastor/core/host_functions.hpp"

#include "quastor/core/dispatch.hpp"
#include "quastor/core/validation.hpp"
#include "quastor/core/module_values.hpp"
#include "pyutil/args.hpp"
#include "pyutil/asyncio.hpp"
#include "pyutil/text.hpp"
#include "pyutil/values.hpp"
#include "quastor/core/connection_manager.hpp"

namespace quastor {

namespace {

// bulk_message sends this same reply whether or not it dispatched anything.
nb::dict status_ok() {
    nb::dict reply;
    reply["status"] = "ok";
    return reply;
}

// URL-unquotes, pads to a multiple of four and decodes URL-safe Base64,
// then UTF-8 and JSON, as the bulk entry's callers encode it.
nb::object decode_bulk_text(nb::handle text) {
    // Both callables are imported on the first call only, and release() leaves their references
    // with the statics for the rest of the process.
    static PyObject *unquote = nb::object(nb::module_::import_("urllib.parse").attr("unquote")).release().ptr();
    static PyObject *b64decode = nb::object(nb::module_::import_("base64").attr("urlsafe_b64decode")).release().ptr();
    nb::str unquoted = nb::borrow<nb::str>(nb::handle(unquote)(text));
    Py_ssize_t length = PyUnicode_GET_LENGTH(unquoted.ptr());
    // Restores stripped padding: a length of 10 gives 10 % 4 = 2, so two '=' are appended, making
    // 12; a multiple of four is left unchanged.
    if (length % 4 != 0)
        unquoted = nb::borrow<nb::str>(unquoted + nb::str(std::string(4 - length % 4, '=').c_str()));
    nb::object raw = nb::handle(b64decode)(unquoted);
    nb::object decoded = raw.attr("decode")("utf-8");
    return pyutil::json_loads(decoded);
}

}  // namespace

Task<> startup_event() {
    log().info("Starting Business Layer server...");
    nb::object launched = module_value("launch_inspector")(module_value("_port"));
    // Any Python-true result counts as launched, and success is logged only after a one-second
    // pause on the event loop.
    if (pyutil::truth(launched)) {
        co_await bridge::await_py(pyutil::aio::sleep(1.0));
        log().info("Python Inspector launched successfully");
    } else {
        log().warning("Failed to launch Python Inspector - some features may not work");
    }
}

Task<> shutdown_event() {
    log().info("Shutting down Business Layer server...");
    module_value("terminate_inspector")();
    co_return;
}

Task<nb::object> bulk_message(nb::object base64_message) {
    // An argument that is not text is refused with TypeError before any decoding.
    pyutil::arg_str(base64_message, "bulk_message", "base64_message");
    nb::object data = decode_bulk_text(base64_message);
    // Read with the decoded value's own get(): a JSON array or number has none,
    // and fails here.
    nb::object client_type = data.attr("get")("client_type");
    nb::object client_id = data.attr("get")("client_id");
    nb::object message = data.attr("get")("message", nb::dict());

    // Both fields must be present, not None and Python-true; an empty string or 0 in either one
    // leaves the message undispatched.
    bool named = !client_type.is_none() && !client_id.is_none() &&
                 pyutil::truth(client_type) && pyutil::truth(client_id);
    bool dispatched = false;
    if (named && is_client_type(client_type)) {
        // A client id that is not text raises TypeError here, under the name validate_client_id,
        // instead of being logged and skipped.
        nb::str id = pyutil::arg_str(client_id, "validate_client_id", "client_id");
        if (check_client_id(id).first) {
            size_t keys = nb::len(message);  // a null, number or truth value fails here
            if (log().enabled(pyutil::DEBUG))
                log().debug("Received bulk message for " + pyutil::str_of(client_type) + "/" +
                            pyutil::str_of(client_id) + " with " + std::to_string(keys) + " keys");
            co_await bridge::await_py(
                module_value("handle_message")(client_type, client_id, message));
            dispatched = true;
        }
    }
    // Unnamed, unknown and invalid cases all still end in the ok reply below.
    if (!dispatched)
        log().warning("Bulk message dispatched nothing: it names no valid client type and client id");
    co_return status_ok();
}

Task<nb::object> root() {
    nb::dict reply;
    reply["status"] = "running";
    reply["service"] = "Vexolt Business Layer";
    co_return reply;
}

Task<nb::object> get_connections() {
    nb::dict result;
    // Each client type maps to a dict keyed by client id, and only those keys are reported, e.g.
    // {type: [id1, id2]}.
    for (auto [client_type, connections] : manager().active_connections) {
        nb::list ids;
        for (nb::handle id : nb::borrow<nb::dict>(connections).keys())
            ids.append(id);
        result[client_type] = ids;
    }
    co_return result;
}

void set_port(nb::object port) {
    // Only an int passes, and startup_event's later look-up of _port sees the stored value.
    long long value = pyutil::arg_int(port, "set_port", "port");
    set_module_value("_port", nb::int_(value));
}

void initialize_ide_manager(nb::object server_port, nb::object watchdog_port,
                            nb::object auth_token, nb::object docs_port) {
    long long server = pyutil::arg_int(server_port, "initialize_ide_manager", "server_port");
    long long watchdog = pyutil::arg_int(watchdog_port, "initialize_ide_manager", "watchdog_port");
    pyutil::arg_str(auth_token, "initialize_ide_manager", "auth_token");
    long long docs = pyutil::arg_int(docs_port, "initialize_ide_manager", "docs_port");
    // All four arguments are checked first, so a bad one leaves the previous ide_manager in place.
    nb::object ide_manager = module_value("IDEProcessManager")(
        nb::arg("server_port") = server, nb::arg("watchdog_port") = watchdog,
        nb::arg("auth_token") = auth_token, nb::arg("docs_port") = docs);
    set_module_value("ide_manager", ide_manager);
    // The token goes to the IDE process manager only; it is never logged.
    log().info("IDE manager initialized with server port: " + std::to_string(server) +
               ", watchdog port: " + std::to_string(watchdog) +
               ", docs port: " + std::to_string(docs));
}

}  // namespace quastor
