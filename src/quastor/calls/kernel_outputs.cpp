// The kernel's outputs that every watcher of the workbook gets: what its code
// prints (stdout, stderr), displays (result_output), and the results of event
// handlers and streams. They go to the workbook's add-in and to every IDE.
#include "quastor/calls/kernel_outputs.hpp"

#include "pyutil/args.hpp"
#include "quastor/calls/bindings.hpp"
#include "quastor/core/connection_manager.hpp"
#include "quastor/core/handler_support.hpp"
#include "quastor/core/module_values.hpp"

namespace quastor {

using bridge::Task;

Task<> handle_kernel_transfer(nb::object client_id, nb::object message) {
    checked_message(client_id, message, "handle_kernel_transfert");
    ConnectionManager &mgr = manager();
    co_await mgr.send_message(nb::str("addin"), client_id, message);
    co_await mgr.broadcast(nb::str("ide"), message);
}

void bind_kernel_output_handlers(nb::module_ &m) {
    // The Python name keeps its given spelling.
    bind_handlers(m, {{"handle_kernel_transfert", &handle_kernel_transfer}});
}

}  // namespace quastor
