// The kernel's outputs that every watcher of the workbook gets: what its code
// prints (stdout, stderr), displays (result_output), and the results of event
// handlers and streams. They go to the workbook's add-in and to every IDE.
#include "quastor/calls/kernel_outputs.hpp"

#include "bridge/coroutine_object.hpp"
#include "pyutil/args.hpp"
#include "quastor/calls/bindings.hpp"
#include "quastor/core/connection_manager.hpp"
#include "quastor/core/module_values.hpp"

namespace quastor {

using bridge::Task;
using pyutil::arg_dict;
using pyutil::arg_str;

Task<> handle_kernel_transfer(nb::object client_id, nb::object message) {
    arg_str(client_id, "handle_kernel_transfert", "client_id");
    arg_dict(message, "handle_kernel_transfert", "message");
    ConnectionManager &mgr = manager();
    co_await mgr.send_message(nb::str("addin"), client_id, message);
    co_await mgr.broadcast(nb::str("ide"), message);
}

void bind_kernel_output_handlers(nb::module_ &m) {
    // The Python name keeps its given spelling.
    m.def("handle_kernel_transfert",
          bridge::coroutine_function(&handle_kernel_transfer, "handle_kernel_transfert"),
          pyutil::param("client_id"), pyutil::param("message"));
}

}  // namespace quastor
