// The peers' requests to start, stop, and kill and restart a workbook's kernel.
#include "pyutil/args.hpp"
#include "pyutil/message.hpp"
#include "pyutil/text.hpp"
#include "quastor/core/connection_manager.hpp"
#include "quastor/core/handler_support.hpp"
#include "quastor/core/module_values.hpp"
#include "quastor/kernels/bindings.hpp"
#include "quastor/kernels/kernel_processes.hpp"

namespace quastor {

using bridge::Task;

// Starts a kernel for the sender's workbook (for the IDE: its client id). The
// kernel connects back on its own; a failed start is logged by the operation.
Task<> handle_spawn_kernel(nb::object client_id, nb::object message) {
    checked_message(client_id, message, "handle_spawn_kernel");
    spawn_kernel(manager(), client_id);
    co_return;
}

// Asks the sender's workbook kernel to end, without waiting for it.
Task<> handle_terminate_kernel(nb::object client_id, nb::object message) {
    checked_message(client_id, message, "handle_terminate_kernel");
    terminate_kernel(manager(), client_id);
    co_return;
}

// Kills and restarts the kernel of the named workbook (the sender's own when
// the message names none), then tells that workbook's add-in and every IDE.
// The restart blocks the event loop while it runs.
Task<> handle_kill_kernel(nb::object client_id, nb::object message) {
    nb::dict request = checked_message(client_id, message, "handle_kill_kernel");
    nb::object workbook_id = requested_workbook(request, client_id);
    if (log().enabled(pyutil::INFO))
        log().info("[BusinessLayer] Received kill_kernel request for workbook: " +
                   pyutil::log_text(workbook_id));

    ConnectionManager &mgr = manager();
    bool success = kill_and_restart_kernel(mgr, workbook_id);
    nb::dict reply = pyutil::make_message({{"type", nb::str("kill_kernel_response")},
                                           {"workbook_id", workbook_id},
                                           {"success", nb::bool_(success)}});
    co_await mgr.send_to_addin(workbook_id, reply);
    co_await mgr.broadcast(nb::str("ide"), reply);
    if (success && log().enabled(pyutil::INFO))
        log().info("[BusinessLayer] Kernel killed and restarted successfully for: " +
                   pyutil::log_text(workbook_id));
    else if (!success)
        log().error("[BusinessLayer] Failed to restart kernel for: " + pyutil::log_text(workbook_id));
}

void bind_kernel_control_handlers(nb::module_ &m) {
    bind_handlers(m, {{"handle_spawn_kernel", &handle_spawn_kernel},
                      {"handle_terminate_kernel", &handle_terminate_kernel},
                      {"handle_kill_kernel", &handle_kill_kernel}});
}

}  // namespace quastor
