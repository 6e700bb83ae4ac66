// Process control requests: the kill and restart of a workbook's kernel.
#include "bridge/coroutine_object.hpp"
#include "module/bindings.hpp"
#include "module/module_values.hpp"
#include "pyutil/args.hpp"
#include "pyutil/message.hpp"
#include "pyutil/text.hpp"
#include "state/connection_manager.hpp"

namespace quastor {

using bridge::Task;

// Kills and restarts the kernel of the named workbook (the sender's own when
// the message names none), then tells that workbook's add-in and every IDE.
// The restart blocks the event loop while it runs.
Task<> handle_kill_kernel(nb::object client_id, nb::object message) {
    pyutil::arg_str(client_id, "handle_kill_kernel", "client_id");
    nb::dict request = pyutil::arg_dict(message, "handle_kill_kernel", "message");
    nb::object workbook_id = pyutil::truthy_field(request, "workbook_id")
                                 ? pyutil::field(request, "workbook_id")
                                 : nb::object(client_id);
    if (log().enabled(pyutil::INFO))
        log().info("[BusinessLayer] Received kill_kernel request for workbook: " +
                   pyutil::log_text(workbook_id));

    ConnectionManager &mgr = manager();
    bool success = mgr.kill_and_restart_kernel(workbook_id);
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

void bind_process_control_handlers(nb::module_ &m) {
    m.def("handle_kill_kernel", bridge::coroutine_function(&handle_kill_kernel, "handle_kill_kernel"),
          pyutil::param("client_id"), pyutil::param("message"));
}

}  // namespace quastor
