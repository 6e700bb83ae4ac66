// What happens to each received text frame: parsed as one JSON object,
// offered to the pending requests, else handed to the handler of its type.
// Handlers and callbacks are posted to the GUI thread; the dispatcher itself
// returns at once and never raises.
#include "tiven/core/dispatch.hpp"

#include <iterator>

#include "bridge/coroutine_object.hpp"
#include "pyutil/args.hpp"
#include "pyutil/text.hpp"
#include "pyutil/values.hpp"
#include "tiven/core/client.hpp"
#include "tiven/core/error_text.hpp"
#include "tiven/core/module_values.hpp"

namespace tiven {

namespace {

// The handler table, in the order of its entries: message type, handler.
constexpr HandlerRow kHandlerRows[] = {
    {"watchdog_info", "_handle_watchdog_info"},
    {"workbook_connected", "_handle_workbook_connected"},
    {"workbook_disconnected", "_handle_workbook_disconnected"},
    {"workbook_name_changed", "_handle_workbook_name_changed"},
    {"workbook_list", "_handle_workbook_list"},
    {"module_content", "_handle_module_content"},
    {"module_deleted", "_handle_module_deleted"},
    {"module_saved", "_handle_module_saved"},
    {"module_list", "_handle_module_list"},
    {"all_modules", "_handle_all_modules"},
    {"pip_output", "_handle_pip_output"},
    {"get_package_versions_response", "_handle_package_versions_response"},
    {"get_package_extras_response", "_handle_package_extras_response"},
    {"get_package_info_response", "_handle_package_info_response"},
    {"workbook_packages_update", "_handle_workbook_packages_update"},
    {"package_install_progress", "_handle_package_install_progress"},
    {"package_installation_complete", "_handle_package_installation_complete"},
    {"resolved_deps_response", "_handle_resolved_deps_response"},
    {"package_paths_updated", "_handle_package_paths_updated"},
    {"stdout", "_handle_stdout"},
    {"stderr", "_handle_stderr"},
    {"result_output", "_handle_result_output"},
    {"execution_result", "_handle_execution_result"},
    {"completion_response", "_handle_completion_response"},
    {"signature_help_response", "_handle_signature_help_response"},
    {"hover_response", "_handle_hover_response"},
    {"diagnostic_response", "_handle_diagnostic_response"},
    {"event_manager_state", "_handle_event_manager_state"},
    {"register_handler_result", "_handle_register_handler_result"},
    {"unregister_handler_result", "_handle_unregister_handler_result"},
    {"save_event_config_response", "_handle_save_event_config_response"},
    {"validate_handler_response", "_handle_validate_handler_response"},
    {"published_functions_state", "_handle_published_functions_state"},
    {"object_registry_update", "_handle_object_registry_update"},
    {"object_registry_response", "_handle_object_registry_response"},
    {"debug_paused", "_handle_debug_paused"},
    {"debug_exception", "_handle_debug_exception"},
    {"debug_resumed", "_handle_debug_resumed"},
    {"debug_terminated", "_handle_debug_terminated"},
    {"debug_evaluate_result", "_handle_debug_evaluate_result"},
    {"all_settings_response", "_handle_all_settings_response"},
    {"settings_response", "_handle_settings_response"},
    {"setting_saved", "_handle_setting_saved"},
    {"show_ide", "_handle_show_ide"},
    {"message_ide", "_handle_message_ide"},
    {"log_to_console", "_handle_log_to_console"},
};

// The count must match the 46 rows the header promises, so a row added or removed stops the build
// until that figure is changed too.
static_assert(sizeof(kHandlerRows) / sizeof(kHandlerRows[0]) == 46, "the handler table has 46 entries");

// The class is imported on the first call and then kept for the life of the process, since the
// released reference is never given back; dispatch_frame uses it to tell a malformed frame from
// any other failure.
nb::handle json_decode_error() {
    static PyObject *cls = nb::object(nb::module_::import_("json").attr("JSONDecodeError")).release().ptr();
    return cls;
}

// The message's "type" as `message.get("type")` reads it: an array, text or
// number has no `get` and fails here, as any value that is not an object must.
nb::object type_of(nb::handle message) {
    // A dict answers like dict.get: None when "type" is missing. Any other value goes through its
    // own get, and a list, string or number raises AttributeError, which dispatch_frame logs.
    if (PyDict_Check(message.ptr()))
        return pyutil::lookup_or(message, nb::str("type"), nb::none());
    return message.attr("get")("type");
}

}  // namespace

// The bounds let other files walk the rows without seeing the array itself.
const HandlerRow *handler_rows_begin() { return std::begin(kHandlerRows); }
const HandlerRow *handler_rows_end() { return std::end(kHandlerRows); }

// Each row becomes an entry of type to bound method of self. A missing handler method raises
// before the assignment below, so the previous table stays in place.
void Tiven::setup_message_handlers(nb::handle self) {
    nb::dict table;
    for (const HandlerRow &row : kHandlerRows)
        table[row.type] = self.attr(row.handler);
    message_handlers = table;
}

// Parsing comes first: a JSONDecodeError is logged as a parse failure, and any other error from
// parsing is logged with its exception. The type is read before the pending requests are offered
// the message, so a frame that is no object fails before a request can be claimed. A reply to a
// request goes to that request's callback even when its type also has a handler.
void Tiven::dispatch_frame(nb::handle raw_message) {
    nb::object message;
    try {
        message = pyutil::json_loads(raw_message);
    } catch (nb::python_error &e) {
        if (e.matches(json_decode_error())) {
            log().error("[Tiven] Failed to parse message: " + error_text(e));
            return;
        }
        log().log_exception(pyutil::ERROR, "[Tiven] Error handling message: " + error_text(e), exception_of(e));
        return;
    }
    try {
        nb::object type = type_of(message);
        if (try_handle_response(message))
            return;
        // A type that is missing or not in the table, None included, finds no handler and is only
        // logged.
        if (PyObject *handler = pyutil::lookup(message_handlers, type)) {
            nb::handle post_to_handler(handler);
            post_to_handler(message);  // returns at once; the handler runs on the GUI thread
        } else {
            log().warning("[Tiven] No handler for message type: " + pyutil::log_text(type));
        }
    } catch (nb::python_error &e) {
        log().log_exception(pyutil::ERROR, "[Tiven] Error handling message: " + error_text(e), exception_of(e));
    } catch (const std::exception &e) {
        log().error(std::string("[Tiven] Error handling message: ") + e.what());
    }
}

// claim_reply removes the request as it returns its callback, so a second reply with the same id
// finds nothing and falls through to the type handler.
bool Tiven::try_handle_response(nb::handle message) {
    nb::object callback = claim_reply(message);
    if (!callback.is_valid())
        return false;
    invoke_callback(callback, message);
    return true;
}

// The method is looked up on the Python object by name, so whatever _invoke_callback_in_qt_thread
// is bound to at that moment is what runs. The default bound below calls the callback at once, on
// the calling thread.
void Tiven::invoke_callback(nb::handle callback, nb::handle data) {
    nb::find(this).attr("_invoke_callback_in_qt_thread")(callback, data);
}

void bind_dispatch(ClientClass &cls) {
    cls.def("_setup_message_handlers", [](nb::handle self) { nb::cast<Tiven &>(self).setup_message_handlers(self); });
    cls.def(
        "_handle_message",
        [](Tiven &t, nb::handle raw_message) {
            // The type check runs at call time, before any coroutine is made.
            nb::str text = pyutil::arg_str(raw_message, "_handle_message", "raw_message");
            // The coroutine holds the Python object in keep, so the client outlives the wait until
            // the coroutine runs; dispatch_frame then runs in its first step.
            auto body = [](nb::object keep, nb::str frame) -> Task<void> {
                nb::cast<Tiven &>(keep).dispatch_frame(frame);
                co_return;
            };
            return bridge::to_python(body(nb::find(&t), text), "_handle_message");
        },
        pyutil::param("raw_message"));
    cls.def(
        "_try_handle_response",
        [](Tiven &t, nb::handle message) {
            return t.try_handle_response(pyutil::arg_dict(message, "_try_handle_response", "message"));
        },
        pyutil::param("message"));
    cls.def(
        "_invoke_callback_in_qt_thread",
        [](nb::handle, nb::handle callback, nb::handle data) {
            // data must be a dict; the callback gets it as its only argument.
            callback(pyutil::arg_dict(data, "_invoke_callback_in_qt_thread", "data"));
        },
        pyutil::param("callback"), pyutil::param("data"));
}

}  // namespace tiven
