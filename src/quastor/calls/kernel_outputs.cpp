// The kernel's outputs that every watcher of the workbook gets: what its code
// prints (stdout, stderr), displays (result_output), and the results of event
// handlers and streams. They go to the workbook's add-in and to every IDE.
#include "quastor/calls/kernel_outputs.hpp"

#include "bridge/coroutine_object.hpp"
#include "bridge/python_errors.hpp"
#include "pyutil/args.hpp"
#include "quastor/calls/bindings.hpp"
#include "quastor/core/connection_manager.hpp"
#include "quastor/core/handler_support.hpp"
#include "quastor/core/module_values.hpp"

namespace quastor {

using bridge::Task;

AddinSend issue_to_addin(ConnectionManager &mgr, nb::handle workbook_id, nb::handle message) {
    AddinSend issued{nb::none(), nb::object()};
    try {
        nb::object socket = mgr.get_connection(nb::str("addin"), nb::borrow(workbook_id));
        if (!socket.is_none())
            issued.waiting = mgr.peer_sends.begin(socket, message);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception))
            throw;
        issued.error = bridge::exception_object(e);
    }
    return issued;
}

Task<> finish_relay(nb::object message, nb::object waiting, nb::object error) {
    try {
        post_to_all(manager(), nb::str("ide"), message);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception))
            throw;
        if (!error.is_valid())
            error = bridge::exception_object(e);
    }
    if (!waiting.is_none())
        co_await bridge::await_py(waiting);
    if (error.is_valid())
        bridge::raise_object(error);
}

Task<> handle_kernel_transfer(nb::object client_id, nb::object message) {
    checked_message(client_id, message, "handle_kernel_transfert");
    AddinSend addin = issue_to_addin(manager(), client_id, message);
    nb::object waiting = addin.waiting;
    nb::object error = addin.error;
    co_await finish_relay(std::move(message), std::move(waiting), std::move(error));
}

void bind_kernel_output_handlers(nb::module_ &m) {
    // The Python name keeps its given spelling.
    bind_handlers(m, {{"handle_kernel_transfert", &handle_kernel_transfer}});
}

}  // namespace quastor
