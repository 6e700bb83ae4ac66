// The unpacking of the kernel's "batch" messages: every item is dispatched as
// a message of its own from the kernel, at once and side by side.
#include "bridge/coroutine_object.hpp"
#include "bridge/python_errors.hpp"
#include "pyutil/args.hpp"
#include "pyutil/asyncio.hpp"
#include "pyutil/message.hpp"
#include "pyutil/text.hpp"
#include "pyutil/values.hpp"
#include "quastor/core/handler_support.hpp"
#include "quastor/core/module_values.hpp"
#include "quastor/kernels/bindings.hpp"

namespace quastor {

using bridge::Task;
using pyutil::arg_dict;

namespace {

// A batch may hold batches; deeper nesting than this is refused, so that a
// peer cannot make the broker unpack without bound.
constexpr int kMaxBatchDepth = 16;

Task<> dispatch_batch(nb::object client_id, nb::dict batch, int depth);

bool is_batch(nb::handle item) {
    PyObject *type = pyutil::lookup(item, "type");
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
        if (is_batch(item) && depth + 1 > kMaxBatchDepth) {
            log().warning("[BusinessLayer] Dropped a batch nested deeper than " +
                          std::to_string(kMaxBatchDepth) + " levels from kernel " +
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
    nb::dict msg = checked_message(client_id, message, "handle_kernel_batch");
    co_await dispatch_batch(client_id, msg, 1);
}

void bind_kernel_batch_handlers(nb::module_ &m) {
    bind_handlers(m, {{"handle_kernel_batch", &handle_kernel_batch}});
}

}  // namespace quastor
