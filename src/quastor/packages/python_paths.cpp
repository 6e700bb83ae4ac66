/*
 * Sends a workbook's stored extra import paths to its kernel as one "set_python_paths" message,
 * and exposes that coroutine to Python. The paths come from the manager's workbook_python_paths
 * table. Nothing is sent when the entry is absent, None, an empty list, or not a list (that case
 * is logged as a warning). The message always carries an empty old_paths list.
 */
#include "quastor/packages/python_paths.hpp"

#include <string>

#include "bridge/coroutine_object.hpp"
#include "pyutil/args.hpp"
#include "pyutil/message.hpp"
#include "pyutil/text.hpp"
#include "pyutil/values.hpp"
#include "quastor/core/connection_manager.hpp"
#include "quastor/core/module_values.hpp"
#include "quastor/packages/bindings.hpp"

namespace quastor {

namespace {

// The message to the kernel, built outside the coroutine (GCC 12 mishandles
// braced temporaries inside coroutine bodies).
nb::dict python_paths_message(nb::handle paths) {
    return pyutil::make_message({{"type", nb::str("set_python_paths")},
                                 {"old_paths", nb::list()},
                                 {"new_paths", paths}});
}

}  // namespace

bridge::Task<> send_python_paths_to_kernel(nb::object workbook_id) {
    // The argument check runs before the table is read.
    pyutil::arg_str(workbook_id, "send_python_paths_to_kernel", "workbook_id");
    ConnectionManager &mgr = manager();
    PyObject *stored = pyutil::lookup(mgr.workbook_python_paths, workbook_id);
    if (!stored || stored == Py_None)
        co_return;
    if (!PyList_Check(stored)) {
        log().warning("Ignored the python paths of workbook " + pyutil::log_text(workbook_id) +
                      ": they are " + Py_TYPE(stored)->tp_name + ", not a list");
        co_return;
    }
    // Takes an owning reference, so the list stays alive across the suspension at the send.
    nb::object paths = nb::borrow(stored);
    // The count is taken before the send, so the log line reports the number that was sent.
    size_t count = nb::len(paths);
    if (count == 0)
        co_return;
    nb::dict message = python_paths_message(paths);
    nb::str kernel_type("kernel");
    // Goes to the client of type "kernel" registered under the workbook id.
    co_await mgr.send_message(kernel_type, workbook_id, message);
    log().info("Sent " + std::to_string(count) + " python paths to kernel for workbook " +
               pyutil::log_text(workbook_id));
}

void bind_python_paths(nb::module_ &m) {
    // Wrapped so that Python calls it as a coroutine, with workbook_id as its one parameter.
    m.def("send_python_paths_to_kernel",
          bridge::coroutine_function(&send_python_paths_to_kernel, "send_python_paths_to_kernel"),
          pyutil::param("workbook_id"));
}

}  // namespace quastor
