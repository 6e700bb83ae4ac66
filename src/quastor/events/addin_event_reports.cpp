// What the add-in of a workbook tells the broker unasked about its events: a
// new object tree, new event definitions; and its answers to requests about
// the event configuration. The state goes to the event registries, which
// refresh every IDE's event manager; answers go to every IDE. None of these
// is answered.
#include <string>

#include "quastor/core/handler_support.hpp"
#include "quastor/events/bindings.hpp"
#include "quastor/events/event_registries.hpp"
#include "quastor/core/module_values.hpp"
#include "pyutil/args.hpp"
#include "pyutil/message.hpp"
#include "pyutil/text.hpp"
#include "pyutil/values.hpp"
#include "quastor/core/connection_manager.hpp"

namespace quastor {

using bridge::Task;
using pyutil::log_text;

namespace {

// message[key], or a new empty map when the key is absent.
nb::object map_field(const nb::dict &message, const char *key) {
    PyObject *value = pyutil::lookup(message, key);
    return value ? nb::borrow(value) : nb::object(nb::dict());
}

}  // namespace

// Stores the tree and starts the refresh of every IDE's event manager; does
// not wait for that refresh.
Task<> handle_workbook_structure_update(nb::object client_id, nb::object message) {
    nb::dict msg = checked_message(client_id, message, "handle_workbook_structure_update");
    store_workbook_structure(manager(), client_id, map_field(msg, "tree"));
    co_return;
}

Task<> handle_event_definitions_update(nb::object client_id, nb::object message) {
    nb::dict msg = checked_message(client_id, message, "handle_event_definitions_update");
    store_event_definitions(manager(), client_id, map_field(msg, "definitions"));
    co_return;
}

// Relays the add-in's answer itself to every IDE, marked with the sending
// add-in's workbook id (any id the add-in wrote there is replaced).
Task<> handle_event_config_response(nb::object client_id, nb::object message) {
    nb::dict msg = checked_message(client_id, message, "handle_event_config_response");
    msg["workbook_id"] = client_id;
    co_await manager().send_to_ide(message);
}

void bind_addin_event_report_handlers(nb::module_ &m) {
    bind_handlers(m, {{"handle_workbook_structure_update", &handle_workbook_structure_update},
                      {"handle_event_definitions_update", &handle_event_definitions_update},
                      {"handle_event_config_response", &handle_event_config_response}});
}

}  // namespace quastor
