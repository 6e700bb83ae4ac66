// Console and execution output handlers: the broker's console lines, the
// kernel's standard output, standard error and result output, and the
// outcome of a kernel run, as lines of the IDE console.
#include "tiven/handlers/bindings.hpp"
#include "tiven/handlers/handler_support.hpp"
#include "pyutil/values.hpp"

namespace tiven::handlers {

namespace {

// The content without its leading and trailing line feeds; a content that
// is not text fails here.
nb::object stripped_content(const nb::dict &message) {
    return field(message, "content", nb::str("")).attr("strip")("\n");
}

// False when the console shows only the IDE's own output and this message
// comes from elsewhere (a message without "source" counts as the IDE's).
bool shown_by_filter(Tiven &client, const nb::dict &message) {
    nb::object source = field(message, "source", nb::str("ide"));
    return !(equal(client.main_window.attr("_console_source_filter"), nb::str("ide_only")) &&
             !equal(source, nb::str("ide")));
}

void log_to_console(Tiven &client, nb::handle data) {
    nb::dict message = message_arg(data, "_handle_log_to_console");
    nb::object content = stripped_content(message);
    nb::object colour = field(message, "color");
    if (!pyutil::truth(content))
        return;
    console(client.main_window, content, colour, level_detailed());
}

void stdout_output(Tiven &client, nb::handle data) {
    nb::dict message = message_arg(data, "_handle_stdout");
    if (!shown_by_filter(client, message))
        return;
    nb::object content = stripped_content(message);
    if (!pyutil::truth(content))
        return;
    console(client.main_window, content, nb::str("#4daafc"), level_simple());
}

void stderr_output(Tiven &client, nb::handle data) {
    nb::dict message = message_arg(data, "_handle_stderr");
    if (!shown_by_filter(client, message))
        return;
    nb::object content = stripped_content(message);
    if (!pyutil::truth(content))
        return;
    console(client.main_window, content, nb::str("#ff6b6b"), level_simple());
    client.main_window.attr("_show_error_light")();
}

void result_output(Tiven &client, nb::handle data) {
    nb::dict message = message_arg(data, "_handle_result_output");
    if (!shown_by_filter(client, message))
        return;
    // Shown even when empty: a result that prints nothing still reports.
    console(client.main_window, stripped_content(message), nb::str("#4caf50"), level_simple());
}

void execution_result(Tiven &client, nb::handle data) {
    nb::dict message = message_arg(data, "_handle_execution_result");
    if (!shown_by_filter(client, message))
        return;
    nb::object success = field(message, "success", nb::bool_(false));
    nb::object function_name = field(message, "function_name", nb::str(""));
    bool named = pyutil::truth(function_name);
    if (pyutil::truth(success)) {
        nb::str line = named ? text_of({nb::str("Execution completed successfully for "), function_name, nb::str("()")})
                             : nb::str("Execution completed successfully");
        console(client.main_window, line, nb::str("#4caf50"), level_simple());
        return;
    }
    nb::object error = field(message, "error", nb::str("Unknown error"));
    nb::str line = named ? text_of({nb::str("Execution failed for "), function_name, nb::str("(): "), error})
                         : text_of({nb::str("Execution failed: "), error});
    console(client.main_window, line, nb::str("#ff6b6b"), level_simple());
}

}  // namespace

void bind_console_handlers(ClientClass &cls) {
    cls.def("_handle_stdout", &stdout_output, pyutil::param("data"));
    cls.def("_handle_stderr", &stderr_output, pyutil::param("data"));
    cls.def("_handle_result_output", &result_output, pyutil::param("data"));
    cls.def("_handle_execution_result", &execution_result, pyutil::param("data"));
    cls.def("_handle_log_to_console", &log_to_console, pyutil::param("data"));
}

}  // namespace tiven::handlers
