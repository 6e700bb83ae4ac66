// What the add-in of a workbook tells the broker unasked: a new object tree,
// new event definitions, a new workbook name; and its answers to requests
// about the event configuration. The state goes through the manager, which
// refreshes every IDE's event manager; names and answers go to every IDE.
// None of these is answered.
#include <string>

#include "bridge/coroutine_object.hpp"
#include "quastor/bindings.hpp"
#include "quastor/core/module_values.hpp"
#include "pyutil/args.hpp"
#include "pyutil/message.hpp"
#include "pyutil/text.hpp"
#include "quastor/core/connection_manager.hpp"

namespace quastor {

using bridge::Task;
using pyutil::log_text;

namespace {

nb::dict check_handler_arguments(nb::handle client_id, nb::handle message, const char *operation) {
    pyutil::arg_str(client_id, operation, "client_id");
    return pyutil::arg_dict(message, operation, "message");
}

// message[key], or a new empty map when the key is absent.
nb::object map_field(const nb::dict &message, const char *key) {
    PyObject *value = PyDict_GetItemString(message.ptr(), key);
    return value ? nb::borrow(value) : nb::object(nb::dict());
}

struct NameChange {
    nb::object old_name, new_name, path;
};

NameChange read_name_change(const nb::dict &message) {
    return {pyutil::field(message, "old_name"), pyutil::field(message, "new_name"),
            pyutil::field(message, "path", nb::str(""))};
}

nb::dict name_changed_message(nb::handle workbook_id, const NameChange &change) {
    return pyutil::make_message({{"type", nb::str("workbook_name_changed")},
                                 {"workbook_id", workbook_id},
                                 {"old_name", change.old_name},
                                 {"new_name", change.new_name},
                                 {"path", change.path}});
}

}  // namespace

// Stores the tree and starts the refresh of every IDE's event manager; does
// not wait for that refresh.
Task<> handle_workbook_structure_update(nb::object client_id, nb::object message) {
    nb::dict msg = check_handler_arguments(client_id, message, "handle_workbook_structure_update");
    manager().handle_workbook_structure_update(client_id, map_field(msg, "tree"));
    co_return;
}

Task<> handle_event_definitions_update(nb::object client_id, nb::object message) {
    nb::dict msg = check_handler_arguments(client_id, message, "handle_event_definitions_update");
    manager().handle_event_definitions_update(client_id, map_field(msg, "definitions"));
    co_return;
}

// The new name becomes the workbook's display name (whatever its value), which
// later workbook lists carry, and every IDE is told at once.
Task<> handle_workbook_name_changed(nb::object client_id, nb::object message) {
    nb::dict msg = check_handler_arguments(client_id, message, "handle_workbook_name_changed");
    NameChange change = read_name_change(msg);
    manager().client_names[client_id] = change.new_name;
    if (log().enabled(pyutil::INFO))
        log().info("Workbook name changed: " + log_text(change.old_name) + " -> " +
                   log_text(change.new_name) + " (workbook_id: " + log_text(client_id) +
                   ", path: " + log_text(change.path) + ")");
    nb::dict notice = name_changed_message(client_id, change);
    co_await manager().send_to_ide(notice);
}

// Relays the add-in's answer itself to every IDE, marked with the sending
// add-in's workbook id (any id the add-in wrote there is replaced).
Task<> handle_event_config_response(nb::object client_id, nb::object message) {
    nb::dict msg = check_handler_arguments(client_id, message, "handle_event_config_response");
    msg["workbook_id"] = client_id;
    co_await manager().send_to_ide(message);
}

void bind_workbook_notification_handlers(nb::module_ &m) {
    using bridge::coroutine_function;
    for (auto [name, fn] :
         {std::pair{"handle_workbook_structure_update", &handle_workbook_structure_update},
          std::pair{"handle_event_definitions_update", &handle_event_definitions_update},
          std::pair{"handle_workbook_name_changed", &handle_workbook_name_changed},
          std::pair{"handle_event_config_response", &handle_event_config_response}})
        m.def(name, coroutine_function(fn, name), pyutil::param("client_id"), pyutil::param("message"));
}

}  // namespace quastor
