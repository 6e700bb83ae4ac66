// The IDE's debugger commands, editor-assistance requests and object-registry
// requests, relayed unchanged to the kernel of the workbook they name; and
// the IDE's hover mode, sent to every connected kernel. The kernels' answers
// come back to every IDE through handle_kernel_to_ide.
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
using pyutil::field;

namespace {

// The IDE's warning for a request without a workbook: it names the request's type.
std::string without_workbook(const nb::dict &message) {
    return "Received " + pyutil::log_text(field(message, "type")) + " from IDE without workbook_id";
}

// Sends the very message received to the kernel of its "workbook_id"; a kernel
// that is not connected gets nothing.
Task<> relay_to_workbook_kernel(nb::dict message) {
    co_await manager().send_message(nb::str("kernel"), field(message, "workbook_id"), message);
}

// Relays an IDE request to the kernel of the workbook it names; one that names
// none is dropped with a warning naming its type.
Task<> relay_request_to_workbook_kernel(nb::object client_id, nb::object message, const char *operation) {
    nb::dict request = checked_message(client_id, message, operation);
    if (!pyutil::truthy_field(request, "workbook_id")) {
        log().warning(without_workbook(request));
        co_return;
    }
    co_await relay_to_workbook_kernel(request);
}

// The client ids of the kernels connected at this moment, in registration order.
nb::list connected_kernels(ConnectionManager &mgr) {
    PyObject *kernels = pyutil::lookup(mgr.active_connections, "kernel");
    if (!kernels || !PyDict_Check(kernels))
        return nb::list();
    return nb::steal<nb::list>(PyDict_Keys(kernels));
}

}  // namespace

Task<> handle_debug_command(nb::object client_id, nb::object message) {
    co_await relay_request_to_workbook_kernel(client_id, message, "handle_debug_command");
}

Task<> handle_lsp_request(nb::object client_id, nb::object message) {
    co_await relay_request_to_workbook_kernel(client_id, message, "handle_lsp_request");
}

Task<> handle_get_object_registry(nb::object client_id, nb::object message) {
    nb::dict request = checked_message(client_id, message, "handle_get_object_registry");
    if (!pyutil::truthy_field(request, "workbook_id")) {
        log().warning("Received get_object_registry from IDE without workbook_id");
        co_return;
    }
    if (log().enabled(pyutil::DEBUG))
        log().debug("[Server] Forwarding get_object_registry to kernel " +
                    pyutil::log_text(field(request, "workbook_id")));
    co_await relay_to_workbook_kernel(request);
}

// The mode goes to the kernels one after the other. A kernel whose socket
// fails (one that is leaving, say) is logged and passed over, so that the
// kernels after it still get the mode.
Task<> handle_set_hover_mode(nb::object client_id, nb::object message) {
    nb::dict request = checked_message(client_id, message, "handle_set_hover_mode");
    nb::object mode = field(request, "mode", nb::str("compact"));
    if (log().enabled(pyutil::DEBUG))
        log().debug("[Server] Broadcasting set_hover_mode to all kernels: " + pyutil::log_text(mode));
    ConnectionManager &mgr = manager();
    nb::str kernel("kernel");
    nb::list kernel_ids = connected_kernels(mgr);  // kernels that connect meanwhile wait for the next change
    for (nb::handle kernel_id : kernel_ids) {
        nb::dict hover = pyutil::make_message({{"type", nb::str("set_hover_mode")}, {"mode", mode}});
        nb::object failure;
        try {
            co_await mgr.send_message(kernel, nb::borrow(kernel_id), hover);
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception))
                throw;
            failure = nb::borrow(e.value());
        }
        if (failure.is_valid())
            log().error("[Server] Could not send set_hover_mode to kernel " + pyutil::log_text(kernel_id) +
                        ": " + pyutil::log_text(failure));
    }
}

// The kernels' answers to these requests (debugger events, editor answers,
// object registry updates), relayed to every IDE, marked with their workbook.
Task<> handle_kernel_to_ide(nb::object client_id, nb::object message) {
    nb::dict msg = checked_message(client_id, message, "handle_kernel_to_ide");
    nb::object workbook_id = pyutil::truthy_field(msg, "workbook_id")
                                 ? pyutil::field(msg, "workbook_id")
                                 : nb::object(client_id);
    msg["workbook_id"] = workbook_id;
    if (log().enabled(pyutil::INFO))
        log().info("[BusinessLayer] Forwarded " + pyutil::log_text(pyutil::field(msg, "type")) +
                   " to IDE for workbook " + pyutil::log_text(workbook_id));
    co_await manager().broadcast(nb::str("ide"), msg);
}

void bind_editor_debug_handlers(nb::module_ &m) {
    bind_handlers(m, {{"handle_debug_command", &handle_debug_command},
                      {"handle_lsp_request", &handle_lsp_request},
                      {"handle_get_object_registry", &handle_get_object_registry},
                      {"handle_set_hover_mode", &handle_set_hover_mode},
                      {"handle_kernel_to_ide", &handle_kernel_to_ide}});
}

}  // namespace quastor
