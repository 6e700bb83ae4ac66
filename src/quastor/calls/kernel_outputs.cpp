// Routing of the messages a workbook's kernel sends for other peers, and the
// unpacking of its "batch" messages.
#include "bridge/coroutine_object.hpp"
#include "bridge/python_errors.hpp"
#include "quastor/core/dispatch.hpp"
#include "quastor/calls/kernel_outputs.hpp"
#include "quastor/bindings.hpp"
#include "quastor/core/module_values.hpp"
#include "pyutil/args.hpp"
#include "pyutil/asyncio.hpp"
#include "pyutil/message.hpp"
#include "pyutil/text.hpp"
#include "quastor/core/connection_manager.hpp"

namespace quastor {

using bridge::Task;
using pyutil::arg_dict;
using pyutil::arg_str;

namespace {

// A batch may hold batches; deeper nesting than this is refused, so that a
// peer cannot make the broker unpack without bound.
constexpr int MAX_BATCH_DEPTH = 16;

Task<> dispatch_batch(nb::object client_id, nb::dict batch, int depth);

bool is_batch(nb::handle item) {
    PyObject *type = PyDict_GetItemString(item.ptr(), "type");
    return type && PyUnicode_CheckExact(type) && pyutil::utf8(type) == "batch";
}

Task<> dispatch_batch(nb::object client_id, nb::dict batch, int depth) {
    nb::object items = pyutil::field(batch, "messages", nb::list());
    // Every item is checked before any runs: one that is not a map ends the
    // whole batch with the dispatcher's type error.
    nb::list checked;
    for (nb::handle item : items)
        checked.append(arg_dict(item, "handle_message", "message"));
    nb::list calls;
    nb::object dispatch = module_value("handle_message");
    nb::str kernel("kernel");
    for (nb::handle item : checked) {
        if (is_batch(item) && depth + 1 > MAX_BATCH_DEPTH) {
            log().warning("[BusinessLayer] Dropped a batch nested deeper than " +
                          std::to_string(MAX_BATCH_DEPTH) + " levels from kernel " +
                          pyutil::log_text(client_id));
            continue;
        }
        if (is_batch(item))
            calls.append(bridge::to_python(
                dispatch_batch(client_id, nb::borrow<nb::dict>(item), depth + 1), "handle_kernel_batch"));
        else
            calls.append(dispatch(kernel, client_id, item));
    }
    if (nb::len(calls) == 0)
        co_return;
    static PyObject *gather = nb::object(pyutil::aio::module().attr("gather")).release().ptr();
    nb::object results = co_await bridge::await_py(
        nb::handle(gather)(*calls, nb::arg("return_exceptions") = true));
    // A failing item does not stop the others; its failure is logged.
    for (nb::handle result : results) {
        if (PyExceptionInstance_Check(result.ptr()) &&
            PyErr_GivenExceptionMatches(result.ptr(), PyExc_Exception))
            log().log_exception(pyutil::ERROR,
                                "[BusinessLayer] Failed to handle a batch item from kernel " +
                                    pyutil::log_text(client_id) + ": " + pyutil::log_text(result),
                                result);
    }
}

}  // namespace

Task<> handle_kernel_batch(nb::object client_id, nb::object message) {
    arg_str(client_id, "handle_kernel_batch", "client_id");
    nb::dict msg = arg_dict(message, "handle_kernel_batch", "message");
    co_await dispatch_batch(client_id, msg, 1);
}

Task<> handle_kernel_transfert(nb::object client_id, nb::object message) {
    arg_str(client_id, "handle_kernel_transfert", "client_id");
    arg_dict(message, "handle_kernel_transfert", "message");
    ConnectionManager &mgr = manager();
    co_await mgr.send_message(nb::str("addin"), client_id, message);
    co_await mgr.broadcast(nb::str("ide"), message);
}

Task<> handle_kernel_to_addin(nb::object client_id, nb::object message) {
    arg_str(client_id, "handle_kernel_to_addin", "client_id");
    arg_dict(message, "handle_kernel_to_addin", "message");
    co_await manager().send_to_addin(client_id, message);
}

Task<> handle_kernel_to_ide(nb::object client_id, nb::object message) {
    arg_str(client_id, "handle_kernel_to_ide", "client_id");
    nb::dict msg = arg_dict(message, "handle_kernel_to_ide", "message");
    nb::object workbook_id = pyutil::truthy_field(msg, "workbook_id")
                                 ? pyutil::field(msg, "workbook_id")
                                 : nb::object(client_id);
    msg["workbook_id"] = workbook_id;
    if (log().enabled(pyutil::INFO))
        log().info("[BusinessLayer] Forwarded " + pyutil::log_text(pyutil::field(msg, "type")) +
                   " to IDE for workbook " + pyutil::log_text(workbook_id));
    co_await manager().broadcast(nb::str("ide"), msg);
}

void bind_kernel_routing_handlers(nb::module_ &m) {
    using bridge::coroutine_function;
    for (auto [name, fn] : {std::pair{"handle_kernel_batch", &handle_kernel_batch},
                            std::pair{"handle_kernel_transfert", &handle_kernel_transfert},
                            std::pair{"handle_kernel_to_addin", &handle_kernel_to_addin},
                            std::pair{"handle_kernel_to_ide", &handle_kernel_to_ide}})
        m.def(name, coroutine_function(fn, name), pyutil::param("client_id"), pyutil::param("message"));
}

}  // namespace quastor
