// Process control requests: the add-in's requests to show, restart and
// message the IDE, and the IDE's request that a workbook's add-in restart
// itself (the kill and restart of a kernel is kernels/kernel_control.cpp). The IDE process manager is
// the module value `ide_manager`, None until the host has initialised it; it
// is read at each request. Its calls are plain calls that hold the event
// loop while they run.
#include <string>

#include "quastor/core/handler_support.hpp"
#include "quastor/ide/bindings.hpp"
#include "quastor/core/module_values.hpp"
#include "pyutil/args.hpp"
#include "pyutil/message.hpp"
#include "pyutil/text.hpp"
#include "pyutil/values.hpp"
#include "quastor/core/connection_manager.hpp"

namespace quastor {

using bridge::Task;

namespace {

// The first 50 characters of a value's text form, for a log line.
std::string log_preview(nb::handle value) {
    nb::object text = PyUnicode_CheckExact(value.ptr()) ? nb::borrow(value) : nb::str(value);
    nb::object head = nb::steal(PySequence_GetSlice(text.ptr(), 0, 50));
    if (!head.is_valid())
        throw nb::python_error();
    return pyutil::log_text(head);
}

}  // namespace

// Brings the IDE to the front, starting it when it does not run.
Task<> handle_show_ide(nb::object client_id, nb::object message) {
    checked_message(client_id, message, "handle_show_ide");
    nb::object ide_manager = module_value("ide_manager");
    if (ide_manager.is_none()) {
        log().error("IDE manager not initialized");
        co_return;
    }
    if (log().enabled(pyutil::INFO))
        log().info("Received show_ide request from addin: " + pyutil::log_text(client_id));
    if (!pyutil::truth(ide_manager.attr("ensure_running")())) {
        log().error("Failed to start IDE");
        co_return;
    }
    nb::dict show = pyutil::make_message({{"type", nb::str("show_ide")}});
    co_await manager().send_to_ide(show);
    log().info("Sent show_ide message to IDE");
}

// Kills and restarts the IDE process; nobody is answered.
Task<> handle_kill_ide(nb::object client_id, nb::object message) {
    checked_message(client_id, message, "handle_kill_ide");
    if (log().enabled(pyutil::INFO))
        log().info("[BusinessLayer] Received kill_ide from " + pyutil::log_text(client_id));
    nb::object ide_manager = module_value("ide_manager");
    if (ide_manager.is_none()) {
        log().warning("[BusinessLayer] IDE manager not initialized");
        co_return;
    }
    if (pyutil::truth(ide_manager.attr("kill_and_restart")()))
        log().info("[BusinessLayer] IDE killed and restarted successfully");
    else
        log().error("[BusinessLayer] Failed to restart IDE");
}

// Shows the add-in's text in every IDE, naming the sending workbook.
Task<> handle_message_ide(nb::object client_id, nb::object message) {
    nb::dict request = checked_message(client_id, message, "handle_message_ide");
    if (log().enabled(pyutil::INFO))
        log().info("[BusinessLayer] Received message_ide from " + pyutil::log_text(client_id));
    nb::object text = pyutil::field(request, "message", nb::str(""));
    nb::dict notice = pyutil::make_message(
        {{"type", nb::str("message_ide")}, {"message", text}, {"from_client", client_id}});
    co_await manager().send_to_ide(notice);
    if (log().enabled(pyutil::DEBUG))
        log().debug("[BusinessLayer] Forwarded message_ide to IDE: " + log_preview(text) + "...");
}

// Asks the named workbook's add-in (the sender's own when the message names
// none) to restart itself; an add-in that is not connected gets nothing.
Task<> handle_restart_addin(nb::object client_id, nb::object message) {
    nb::dict request = checked_message(client_id, message, "handle_restart_addin");
    nb::object workbook_id = requested_workbook(request, client_id);
    if (log().enabled(pyutil::INFO))
        log().info("[BusinessLayer] Received restart_addin request for workbook: " +
                   pyutil::log_text(workbook_id));
    nb::dict restart = pyutil::make_message({{"type", nb::str("restart_addin")}});
    co_await manager().send_to_addin(workbook_id, restart);
    if (log().enabled(pyutil::INFO))
        log().info("[BusinessLayer] Sent restart_addin to add-in: " + pyutil::log_text(workbook_id));
}

void bind_process_control_handlers(nb::module_ &m) {
    bind_handlers(m, {{"handle_show_ide", &handle_show_ide},
                      {"handle_kill_ide", &handle_kill_ide},
                      {"handle_message_ide", &handle_message_ide},
                      {"handle_restart_addin", &handle_restart_addin}});
}

}  // namespace quastor
