// The IDE event manager's requests: scans and event configuration relayed to
// the workbook's add-in, the view refreshed from the cached tree and
// definitions, handlers registered and unregistered through the add-in (the
// IDEs are told the outcome), and registrations moved to a renamed module.
// Also the COM object tree and event definitions that a workbook's kernel
// reports, stored and shown to the IDEs.
#include <string>

#include "quastor/core/handler_support.hpp"
#include "quastor/events/bindings.hpp"
#include "quastor/events/event_registries.hpp"
#include "quastor/events/event_view.hpp"
#include "quastor/core/module_values.hpp"
#include "pyutil/args.hpp"
#include "pyutil/message.hpp"
#include "pyutil/text.hpp"
#include "pyutil/values.hpp"
#include "quastor/core/connection_manager.hpp"

namespace quastor {

using bridge::Task;
using pyutil::field;
using pyutil::log_text;

namespace {

bool has_entry(const nb::dict &table, nb::handle workbook_id) {
    return pyutil::lookup(table, workbook_id) != nullptr;
}

// The outcome of a (un)registration, for every IDE.
nb::dict registration_result(const char *type, nb::handle workbook_id, nb::handle object_id,
                             nb::handle event_name, nb::handle success) {
    return pyutil::make_message({{"type", nb::str(type)},
                                 {"workbook_id", workbook_id},
                                 {"object_id", object_id},
                                 {"event_name", event_name},
                                 {"success", success}});
}

// One registration of a renamed module, as the IDE lists it.
struct MovedEvent {
    nb::object object_type, object_id, event_name, function_name, is_com;
};

MovedEvent read_moved_event(const nb::dict &entry) {
    return {field(entry, "object_type"), field(entry, "object_id"), field(entry, "event_name"),
            field(entry, "function_name"), field(entry, "is_com", Py_False)};
}

// Moving a registration first removes it, then registers it again; a value
// the registration would refuse is refused here, before the removal, so that
// a malformed entry can never cost the workbook its existing registration.
void check_registration_arguments(const nb::object &workbook_id, const nb::object &module_name,
                                  const MovedEvent &event) {
    const char *op = "handle_register_handler";
    pyutil::arg_str(workbook_id, op, "workbook_id");
    pyutil::arg_str(event.object_type, op, "object_type");
    pyutil::arg_str(event.object_id, op, "object_id");
    pyutil::arg_str(event.event_name, op, "event_name");
    pyutil::arg_str(module_name, op, "module_name");
    pyutil::arg_str(event.function_name, op, "function_name");
}

}  // namespace

// "scan_objects_request", "get_event_config_request" and
// "save_event_config_request": the add-in gets the very message received.
Task<> handle_event_request_to_addin(nb::object client_id, nb::object message) {
    nb::dict request = checked_message(client_id, message, "handle_event_request_to_addin");
    if (!pyutil::truthy_field(request, "workbook_id")) {
        log().warning("Received " + log_text(field(request, "type")) + " from IDE without workbook_id");
        co_return;
    }
    co_await manager().send_to_addin(field(request, "workbook_id"), request);
}

// Shows the cached view when the add-in has reported both the object tree and
// the event definitions; otherwise asks the add-in for them, and its reports
// push the view when they arrive.
Task<> handle_refresh_event_manager_state(nb::object client_id, nb::object message) {
    nb::dict request = checked_message(client_id, message, "handle_refresh_event_manager_state");
    if (!pyutil::truthy_field(request, "workbook_id")) {
        log().warning("Received refresh_event_manager_state from IDE without workbook_id");
        co_return;
    }
    nb::object workbook_id = field(request, "workbook_id");
    ConnectionManager &mgr = manager();
    if (has_entry(mgr.workbook_tree, workbook_id) && has_entry(mgr.event_definitions, workbook_id)) {
        co_await _push_event_manager_state(mgr, workbook_id);
        if (log().enabled(pyutil::DEBUG))
            log().debug("Pushed cached event manager state for: " + log_text(workbook_id));
        co_return;
    }
    if (log().enabled(pyutil::DEBUG))
        log().debug("No cached data, triggering scan for: " + log_text(workbook_id));
    nb::dict scan = pyutil::make_message(
        {{"type", nb::str("scan_objects_request")}, {"workbook_id", workbook_id}});
    co_await mgr.send_to_addin(workbook_id, scan);
}

Task<> handle_register_handler(nb::object client_id, nb::object message) {
    nb::dict request = checked_message(client_id, message, "handle_register_handler");
    nb::object workbook_id = field(request, "workbook_id");
    nb::object object_type = field(request, "object_type");
    nb::object object_id = field(request, "object_id");
    nb::object event_name = field(request, "event_name");
    nb::object module_name = field(request, "module_name");
    nb::object function_name = field(request, "function_name");
    nb::object is_com = field(request, "is_com");
    if (!pyutil::all_true({workbook_id, object_type, object_id, event_name, module_name, function_name})) {
        log().warning("Received register_handler from IDE with missing parameters");
        co_return;
    }
    ConnectionManager &mgr = manager();
    nb::object success = co_await register_event_handler(mgr, 
        workbook_id, object_type, object_id, event_name, module_name, function_name, is_com);
    co_await mgr.send_to_ide(
        registration_result("register_handler_result", workbook_id, object_id, event_name, success));
}

Task<> handle_unregister_handler(nb::object client_id, nb::object message) {
    nb::dict request = checked_message(client_id, message, "handle_unregister_handler");
    nb::object workbook_id = field(request, "workbook_id");
    nb::object object_id = field(request, "object_id");
    nb::object event_name = field(request, "event_name");
    nb::object is_com = field(request, "is_com", Py_False);
    if (!pyutil::all_true({workbook_id, object_id, event_name})) {
        log().warning("Received unregister_handler from IDE with missing parameters");
        co_return;
    }
    ConnectionManager &mgr = manager();
    nb::object success = co_await unregister_event_handler(mgr, workbook_id, object_id, event_name, is_com);
    co_await mgr.send_to_ide(
        registration_result("unregister_handler_result", workbook_id, object_id, event_name, success));
}

// Each listed registration is removed and registered again under the new
// module name, one after the other. The outcome of either step does not stop
// the other or the next entry; the IDE sees the result in the pushed views.
Task<> handle_rename_module_in_events(nb::object client_id, nb::object message) {
    nb::dict request = checked_message(client_id, message, "handle_rename_module_in_events");
    nb::object workbook_id = field(request, "workbook_id");
    nb::object old_name = field(request, "old_module_name");
    nb::object new_name = field(request, "new_module_name");
    nb::object events = field(request, "events", nb::list());
    if (!pyutil::all_true({workbook_id, old_name, new_name})) {
        log().warning("Received rename_module_in_events from IDE with missing parameters");
        co_return;
    }
    std::string names = log_text(old_name) + " -> " + log_text(new_name);
    if (!pyutil::truth(events)) {
        if (log().enabled(pyutil::DEBUG))
            log().debug("[BusinessLayer] No events to update for module rename: " + names);
        co_return;
    }
    nb::list entries = pyutil::arg_list(events, "handle_rename_module_in_events", "events");
    log().info("[BusinessLayer] Renaming module in " + std::to_string(nb::len(entries)) +
               " event handler(s): " + names);

    ConnectionManager &mgr = manager();
    for (size_t index = 0; index < nb::len(entries); ++index) {
        nb::object item = entries[index];
        MovedEvent event = read_moved_event(pyutil::arg_dict(item, "handle_rename_module_in_events", "event"));
        if (!pyutil::all_true({event.object_type, event.object_id, event.event_name, event.function_name})) {
            log().warning("[BusinessLayer] Skipping event with missing parameters: " + log_text(item));
            continue;
        }
        check_registration_arguments(workbook_id, new_name, event);
        co_await unregister_event_handler(mgr, workbook_id, event.object_id, event.event_name, event.is_com);
        co_await register_event_handler(mgr, workbook_id, event.object_type, event.object_id,
                                             event.event_name, new_name, event.function_name,
                                             event.is_com);
    }
    log().info("[BusinessLayer] Successfully updated event handlers for module rename");
}

// The kernel's COM event definitions replace the workbook's earlier ones.
Task<> handle_win32_event_definitions(nb::object client_id, nb::object message) {
    nb::dict report = checked_message(client_id, message, "handle_win32_event_definitions");
    ConnectionManager &mgr = manager();
    store_com_definitions(mgr, client_id, field(report, "definitions", nb::dict()));
    log().info("Stored Win32 event definitions for " + log_text(client_id));
    co_await _push_event_manager_state(mgr, client_id);
}

// The kernel's COM object tree replaces the workbook's earlier one.
Task<> handle_win32_workbook_tree_update(nb::object client_id, nb::object message) {
    nb::dict report = checked_message(client_id, message, "handle_win32_workbook_tree_update");
    ConnectionManager &mgr = manager();
    store_com_tree(mgr, client_id, field(report, "tree", nb::dict()));
    if (log().enabled(pyutil::DEBUG))
        log().debug("Updated Win32 workbook tree for " + log_text(client_id));
    co_await _push_event_manager_state(mgr, client_id);
}

void bind_event_manager_handlers(nb::module_ &m) {
    bind_handlers(m, {{"handle_event_request_to_addin", &handle_event_request_to_addin},
                      {"handle_refresh_event_manager_state", &handle_refresh_event_manager_state},
                      {"handle_register_handler", &handle_register_handler},
                      {"handle_unregister_handler", &handle_unregister_handler},
                      {"handle_rename_module_in_events", &handle_rename_module_in_events},
                      {"handle_win32_event_definitions", &handle_win32_event_definitions},
                      {"handle_win32_workbook_tree_update", &handle_win32_workbook_tree_update}});
}

}  // namespace quastor
