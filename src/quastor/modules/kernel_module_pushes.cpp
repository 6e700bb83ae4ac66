// The modules a workbook's kernel gets from the module cache: all of them
// when it connects, and one it asks for by name.
#include "quastor/modules/kernel_module_pushes.hpp"

#include <string>

#include "bridge/coroutine_object.hpp"
#include "pyutil/args.hpp"
#include "pyutil/message.hpp"
#include "pyutil/text.hpp"
#include "pyutil/values.hpp"
#include "quastor/core/connection_manager.hpp"
#include "quastor/core/handler_support.hpp"
#include "quastor/core/module_values.hpp"
#include "quastor/modules/bindings.hpp"
#include "quastor/modules/module_cache.hpp"

namespace quastor {

using bridge::Task;

namespace {

// The message to the kernel, built outside the coroutines (GCC 12 mishandles
// braced temporaries inside coroutine bodies).
nb::dict update_module_message(nb::handle workbook_id, nb::handle name, nb::handle code) {
    return pyutil::make_message({{"type", nb::str("update_module")},
                                 {"workbook_id", workbook_id},
                                 {"module_name", name},
                                 {"code", code}});
}

}  // namespace

Task<> send_modules_to_kernel(nb::object workbook_id) {
    pyutil::arg_str(workbook_id, "send_modules_to_kernel", "workbook_id");
    ConnectionManager &mgr = manager();
    nb::object modules = module_map_of(mgr, workbook_id);
    // The names as they are now, each module's code read when its turn comes:
    // modules added or removed while a send is under way do not stop the walk.
    nb::list names = modules.is_none() ? nb::list()
                                       : nb::steal<nb::list>(PyDict_Keys(modules.ptr()));
    nb::str kernel_type("kernel");
    size_t sent = 0;
    for (nb::handle name : names) {
        nb::object current = module_map_of(mgr, workbook_id);
        PyObject *code = current.is_none() ? nullptr : pyutil::lookup(nb::borrow<nb::dict>(current), name);
        if (!code)
            continue;  // removed meanwhile
        nb::dict message = update_module_message(workbook_id, name, code);
        co_await mgr.send_message(kernel_type, workbook_id, message);
        ++sent;
    }
    log().info("Synced " + std::to_string(sent) + " module(s) to kernel for workbook: " +
               pyutil::log_text(workbook_id));
}

// The kernel asks for one module by name (a module its code imports that it
// does not have): the cached code when there is some, else the add-in is asked
// to send it.
Task<> handle_kernel_request_module_sync(nb::object client_id, nb::object message) {
    nb::dict request = checked_message(client_id, message, "handle_kernel_request_module_sync");
    nb::object module_name = pyutil::field(request, "module_name");
    nb::object workbook_id = pyutil::field(request, "workbook_id", client_id);
    bool informing = log().enabled(pyutil::INFO);
    if (informing)
        log().info("[Server] Kernel requesting module sync: " + pyutil::log_text(module_name) +
                   " for workbook: " + pyutil::log_text(workbook_id));

    ConnectionManager &mgr = manager();
    nb::object code = get_module(mgr, workbook_id, module_name);
    if (!code.is_none() && PyUnicode_GET_LENGTH(code.ptr()) > 0) {
        if (informing)
            log().info("[Server] Sending cached module " + pyutil::log_text(module_name) + " to kernel");
        nb::dict update = pyutil::make_message({{"type", nb::str("update_module")},
                                                {"module_name", module_name},
                                                {"code", code}});
        co_await mgr.send_message(nb::str("kernel"), workbook_id, update);
        co_return;
    }
    if (informing)
        log().info("[Server] Module " + pyutil::log_text(module_name) + " not in cache, requesting from addin");
    nb::dict ask = pyutil::make_message({{"type", nb::str("get_module_request")},
                                         {"module_name", module_name},
                                         {"for_streaming", Py_True}});
    co_await mgr.send_to_addin(workbook_id, ask);
}

void bind_kernel_module_pushes(nb::module_ &m) {
    m.def("send_modules_to_kernel",
          bridge::coroutine_function(&send_modules_to_kernel, "send_modules_to_kernel"),
          pyutil::param("workbook_id"));
}

void bind_module_sync_request_handlers(nb::module_ &m) {
    bind_handlers(m, {{"handle_kernel_request_module_sync", &handle_kernel_request_module_sync}});
}

}  // namespace quastor
