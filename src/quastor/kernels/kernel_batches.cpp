// The unpacking of the kernel's "batch" messages: every item is dispatched as
// a message of its own from the kernel, at once and side by side.
#include "bridge/coroutine_object.hpp"
#include "bridge/python_errors.hpp"
#include "pyutil/args.hpp"
#include "pyutil/asyncio.hpp"
#include "pyutil/message.hpp"
#include "pyutil/text.hpp"
#include "quastor/core/module_values.hpp"
#include "quastor/kernels/bindings.hpp"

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

void bind_kernel_batch_handlers(nb::module_ &m) {
    m.def("handle_kernel_batch", bridge::coroutine_function(&handle_kernel_batch, "handle_kernel_batch"),
          pyutil::param("client_id"), pyutil::param("message"));
}

}  // namespace quastor
