// Editor assistance, event manager and object registry handlers: the
// kernel's completion, signature, hover and diagnostic replies, the event
// manager's state and registration results, the published functions and the
// kernel's object registry, delivered to the window's panels.
#include "tiven/handlers/bindings.hpp"
#include "tiven/handlers/handler_support.hpp"
#include "pyutil/values.hpp"

namespace tiven::handlers {

namespace {

// The whole message goes to the event manager's update_state, so the panel reads whatever keys it
// needs; only the workbook_id is checked here.
void event_manager_state(Tiven &client, nb::handle data) {
    nb::dict message = message_arg(data, "_handle_event_manager_state");
    nb::object workbook_id = field(message, "workbook_id");
    // A falsy workbook_id (None, empty or zero) ends the handler quietly, with no panel call and
    // no log line.
    if (!pyutil::truth(workbook_id))
        return;
    client.main_window.attr("event_manager").attr("update_state")(workbook_id, message);
    // The level check skips building the log_text string when debug logging is off.
    if (log().enabled(pyutil::DEBUG))
        log().debug("[IDE] Updated event manager state for workbook: " + pyutil::log_text(workbook_id));
}

// The console line of a (un)registration result: the plain text on
// success, the failure text in red otherwise.
void registration_result(Tiven &client, nb::handle data, const char *handler, const char *done,
                         const char *failed) {
    // handler is the Python-visible method name, so a data argument that is not a map is reported
    // under that name.
    nb::dict message = message_arg(data, handler);
    nb::object object_id = field(message, "object_id");
    nb::object event_name = field(message, "event_name");
    nb::object success = field(message, "success", nb::bool_(false));
    // A message without success counts as a failure. Example: object_id "Sheet1", event_name
    // "Change" and success true give "Handler registered: Sheet1.Change"; text_of applies str(),
    // so a None object_id shows as "None".
    if (pyutil::truth(success)) {
        console(client.main_window, text_of({nb::str(done), object_id, nb::str("."), event_name}), level_simple());
    } else {
        // Only failures pass a colour, red, as the second positional argument; successes keep the
        // console's default colour.
        console(client.main_window, text_of({nb::str(failed), object_id, nb::str("."), event_name}),
                nb::str("#ff6b6b"), level_simple());
    }
}

// Both result handlers share registration_result and differ only in their name and the two line
// prefixes.
void register_handler_result(Tiven &client, nb::handle data) {
    registration_result(client, data, "_handle_register_handler_result", "Handler registered: ",
                        "Failed to register handler: ");
}

void unregister_handler_result(Tiven &client, nb::handle data) {
    registration_result(client, data, "_handle_unregister_handler_result", "Handler unregistered: ",
                        "Failed to unregister handler: ");
}

// Both fields are read before the workbook check; the function list defaults to an empty list when
// the message has none.
void published_functions_state(Tiven &client, nb::handle data) {
    nb::dict message = message_arg(data, "_handle_published_functions_state");
    nb::object workbook_id = field(message, "workbook_id");
    nb::object functions = field(message, "functions", nb::list());
    if (!pyutil::truth(workbook_id))
        return;
    // The function publisher gets the workbook and its function list exactly as the message
    // carries them.
    client.main_window.attr("function_publisher").attr("update_publications_from_server")(workbook_id, functions);
    if (log().enabled(pyutil::DEBUG))
        log().debug("[IDE] Updated published functions for workbook: " + pyutil::log_text(workbook_id));
}

// Both workbook_id and action must be truthy; if either fails, the object inspector is not called.
void object_registry_update(Tiven &client, nb::handle data) {
    nb::dict message = message_arg(data, "_handle_object_registry_update");
    nb::object workbook_id = field(message, "workbook_id");
    nb::object action = field(message, "action");
    if (!pyutil::truth(workbook_id) || !pyutil::truth(action))
        return;
    // The action is passed separately and also remains inside the full message that follows it.
    client.main_window.attr("object_inspector").attr("handle_registry_update")(workbook_id, action, message);
    if (log().enabled(pyutil::DEBUG))
        log().debug("[IDE] Handled object_registry_update: " + pyutil::log_text(action) + " for " +
                    pyutil::log_text(workbook_id));
}

void object_registry_response(Tiven &client, nb::handle data) {
    nb::dict message = message_arg(data, "_handle_object_registry_response");
    nb::object workbook_id = field(message, "workbook_id");
    // Objects default to an empty list, so a reply without them still reaches the inspector for a
    // valid workbook.
    nb::object objects = field(message, "objects", nb::list());
    if (!pyutil::truth(workbook_id))
        return;
    client.main_window.attr("object_inspector").attr("handle_registry_response")(workbook_id, objects);
    if (log().enabled(pyutil::DEBUG))
        log().debug("[IDE] Handled object_registry_response for " + pyutil::log_text(workbook_id));
}

}  // namespace

// These six handlers only forward their message to the window method of the same name.
void bind_editor_event_handlers(ClientClass &cls) {
    for (const char *name : {"_handle_completion_response", "_handle_signature_help_response",
                             "_handle_hover_response", "_handle_diagnostic_response",
                             "_handle_save_event_config_response", "_handle_validate_handler_response"})
        bind_forwarder(cls, name);
    // The handlers below inspect fields or reach a panel, so each gets its own function.
    cls.def("_handle_event_manager_state", &event_manager_state, pyutil::param("data"));
    cls.def("_handle_register_handler_result", &register_handler_result, pyutil::param("data"));
    cls.def("_handle_unregister_handler_result", &unregister_handler_result, pyutil::param("data"));
    cls.def("_handle_published_functions_state", &published_functions_state, pyutil::param("data"));
    cls.def("_handle_object_registry_update", &object_registry_update, pyutil::param("data"));
    cls.def("_handle_object_registry_response", &object_registry_response, pyutil::param("data"));
}

}  // namespace tiven::handlers
