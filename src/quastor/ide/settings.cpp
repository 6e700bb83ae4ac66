// The IDE's requests on the persistent settings. The broker owns the settings
// store (the module value `settings_manager`, read at each request so that a
// replacement takes effect at once); each request calls the store once, as a
// plain call on the event loop, and the answer goes to every connected IDE
// with the request's "request_id" so the asking IDE can match it.
#include "quastor/core/handler_support.hpp"
#include "quastor/ide/bindings.hpp"
#include "quastor/core/module_values.hpp"
#include "pyutil/args.hpp"
#include "pyutil/message.hpp"
#include "quastor/core/connection_manager.hpp"

namespace quastor {

using bridge::Task;
using pyutil::field;

namespace {

nb::object settings_store() { return module_value("settings_manager"); }

}  // namespace

Task<> handle_get_settings(nb::object client_id, nb::object message) {
    nb::dict request = checked_message(client_id, message, "handle_get_settings");
    nb::object path = field(request, "path", nb::str(""));
    nb::object value = settings_store().attr("get")(path);
    nb::dict reply = pyutil::make_message({{"type", nb::str("settings_response")},
                                           {"request_id", field(request, "request_id")},
                                           {"path", path},
                                           {"value", value}});
    co_await manager().send_to_ide(reply);
}

// The store answers a refused write (a path it cannot use, a value it cannot
// keep) with False; that is reported as "success" false instead of being
// passed off as saved. Any other result, None included, means it was stored.
Task<> handle_set_setting(nb::object client_id, nb::object message) {
    nb::dict request = checked_message(client_id, message, "handle_set_setting");
    nb::object path = field(request, "path");
    nb::object result = settings_store().attr("set")(path, field(request, "value"));
    bool refused = result.ptr() == Py_False;
    nb::dict reply = pyutil::make_message({{"type", nb::str("setting_saved")},
                                           {"request_id", field(request, "request_id")},
                                           {"path", path},
                                           {"success", nb::bool_(!refused)}});
    co_await manager().send_to_ide(reply);
}

Task<> handle_get_all_settings(nb::object client_id, nb::object message) {
    nb::dict request = checked_message(client_id, message, "handle_get_all_settings");
    nb::dict reply;
    reply["type"] = "all_settings_response";
    reply["request_id"] = field(request, "request_id");
    reply["initial"] = field(request, "initial", nb::bool_(false));
    reply["settings"] = settings_store().attr("get_all")();
    co_await manager().send_to_ide(reply);
}

void bind_settings_handlers(nb::module_ &m) {
    bind_handlers(m, {{"handle_get_settings", &handle_get_settings},
                      {"handle_set_setting", &handle_set_setting},
                      {"handle_get_all_settings", &handle_get_all_settings}});
}

}  // namespace quastor
