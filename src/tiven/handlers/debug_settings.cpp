// Debug, settings and IDE control handlers: the debugger's events, the
// broker's settings replies, bringing the IDE to the front, a message box
// for an add-in's message, and the watchdog's port and token.
#include "tiven/handlers/bindings.hpp"
#include "tiven/handlers/handler_support.hpp"
#include "pyutil/values.hpp"

namespace tiven::handlers {

namespace {

// Characters of a message_ide text that go into the log line.
constexpr Py_ssize_t kLoggedMessageChars = 50;

void debug_paused(Tiven &client, nb::handle data) {
    nb::dict message = message_arg(data, "_handle_debug_paused");
    nb::handle window = client.main_window;
    window.attr("_handle_debug_paused")(message);
    nb::object workbook_id = field(message, "workbook_id");
    // A pause while no debugging is marked active switches it on for that workbook.
    if (!pyutil::truth(window.attr("_debug_active")) && pyutil::truth(workbook_id))
        window.attr("_set_debug_state")(true, workbook_id);
}

void setting_saved(Tiven &, nb::handle data) {
    message_arg(data, "_handle_setting_saved");
    if (log().enabled(pyutil::DEBUG))
        log().debug("[IDE] Setting saved successfully");
}

void show_ide(Tiven &client, nb::handle data) {
    message_arg(data, "_handle_show_ide");
    log().info("[IDE] Received show_ide message");
    client.main_window.attr("show_and_focus")();
}

void watchdog_info(Tiven &client, nb::handle data) {
    nb::dict message = message_arg(data, "_handle_watchdog_info");
    nb::object port = field(message, "watchdog_port", nb::int_(0));
    nb::object token = field(message, "auth_token", nb::str(""));
    client.main_window.attr("watchdog_port") = port;
    client.main_window.attr("auth_token") = token;
    // The token is a secret: never logged or shown.
    log().info("[IDE] Received watchdog info: port=" + pyutil::log_text(port));
}

void message_ide(Tiven &client, nb::handle data) {
    nb::dict message = message_arg(data, "_handle_message_ide");
    nb::object text = field(message, "message", nb::str(""));
    nb::object sender = field(message, "from_client", nb::str("Unknown"));
    nb::object display = text.is_none() ? nb::object(nb::str("")) : nb::object(text_of({text}));
    nb::object head = nb::steal(PySequence_GetSlice(display.ptr(), 0, kLoggedMessageChars));
    if (!head.is_valid())
        throw nb::python_error();
    log().info("[IDE] Received message_ide from " + pyutil::log_text(sender) + ": " + pyutil::log_text(head) +
               "...");
    nb::handle box_class = qmessagebox();
    nb::object box = box_class(client.main_window);
    box.attr("setWindowTitle")("Message from Addin");
    // The text comes from the add-in: shown exactly as sent, never as rich
    // text with images or links.
    box.attr("setTextFormat")(qt_plain_text());
    box.attr("setText")(display);
    box.attr("setIcon")(box_class.attr("Icon").attr("Information"));
    box.attr("setStandardButtons")(box_class.attr("StandardButton").attr("Ok"));
    box.attr("exec")();
}

}  // namespace

void bind_debug_settings_handlers(ClientClass &cls) {
    for (const char *name : {"_handle_debug_exception", "_handle_debug_resumed", "_handle_debug_terminated",
                             "_handle_debug_evaluate_result", "_handle_all_settings_response",
                             "_handle_settings_response"})
        bind_forwarder(cls, name);
    cls.def("_handle_debug_paused", &debug_paused, pyutil::param("data"));
    cls.def("_handle_setting_saved", &setting_saved, pyutil::param("data"));
    cls.def("_handle_show_ide", &show_ide, pyutil::param("data"));
    cls.def("_handle_watchdog_info", &watchdog_info, pyutil::param("data"));
    cls.def("_handle_message_ide", &message_ide, pyutil::param("data"));
}

}  // namespace tiven::handlers
