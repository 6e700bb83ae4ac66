// The add-in's streaming functions and callable calls, handed to the
// workbook's kernel. A stream's values and its end come back from the kernel
// as "streaming_function_result" messages (kernel_results.cpp); the broker
// files each stream it starts as running (running_streams.hpp), so that the
// add-in gets an error final message when the kernel leaves before the
// stream's end. A cancel ends the record and is passed on as is. The broker
// keeps no record of callable calls.
//
// A request that the broker cannot hand to the kernel (a failed check, no
// kernel connected, a write that fails) is answered at once with an error,
// so that the cell waiting for it does not wait for ever.
#include <exception>
#include <string>

#include "bridge/coroutine_object.hpp"
#include "quastor/core/handler_support.hpp"
#include "quastor/core/validation.hpp"
#include "quastor/calls/bindings.hpp"
#include "quastor/calls/pending_calls.hpp"
#include "quastor/calls/running_streams.hpp"
#include "quastor/core/module_values.hpp"
#include "pyutil/args.hpp"
#include "pyutil/message.hpp"
#include "pyutil/text.hpp"
#include "pyutil/values.hpp"
#include "quastor/core/connection_manager.hpp"
#include "quastor/modules/code_sync.hpp"

namespace quastor {

using bridge::Task;
using pyutil::log_text;

namespace {

// message[key], or a new empty list when the key is absent.
nb::object args_field(const nb::dict &message) {
    PyObject *args = pyutil::lookup(message, "args");
    return args ? nb::borrow(args) : nb::object(nb::list());
}

nb::object kernel_socket(nb::handle workbook_id) {
    return manager().get_connection(nb::str("kernel"), nb::borrow(workbook_id));
}

std::string not_connected_text(nb::handle workbook_id) {
    return "The kernel of workbook " + pyutil::str_of(workbook_id) + " is not connected";
}

// The text of a failed write, or the exception's type name when it has none.
std::string failure_text(const nb::python_error &e) {
    std::string text = pyutil::str_of(e.value());
    return text.empty() ? std::string(Py_TYPE(e.value().ptr())->tp_name) : text;
}

std::string unsent_text(nb::handle workbook_id, const std::string &why) {
    return "The request could not be sent to the kernel of workbook " + pyutil::str_of(workbook_id) +
           ": " + why;
}

// --- Streaming function calls --------------------------------------------

nb::dict cancel_streaming_message(const nb::dict &message) {
    return pyutil::make_message(
        {{"type", nb::str("cancel_streaming_function")}, {"request_id", pyutil::field(message, "request_id")}});
}

nb::dict execute_streaming_message(const nb::dict &message, nb::handle request_id) {
    return pyutil::make_message({{"type", nb::str("execute_streaming_function")},
                                 {"request_id", request_id},
                                 {"module_name", pyutil::field(message, "module_name")},
                                 {"function_name", pyutil::field(message, "function_name")},
                                 {"args", args_field(message)}});
}

// Ends a stream the broker could not start: the add-in's cell gets the
// error as the stream's last value. Any request id is answered as received
// (the kernel would have carried it back the same way).
Task<> answer_stream_error(nb::object client_id, nb::object request_id, nb::object error_msg) {
    nb::dict answer = stream_error_result(request_id, error_msg);
    co_await manager().send_to_addin(std::move(client_id), std::move(answer));
}

// Why a streaming request must be refused, or "" when its names pass; the
// checks run in a fixed order so that exactly one error is reported. A name
// that is not text is refused too (the add-in is answered), and `type_error`
// is set so that the handler then ends with the host's type error.
std::string check_stream_names(nb::handle module_name, nb::handle function_name,
                               std::exception_ptr &type_error) {
    if (!pyutil::truth(module_name))
        return "streaming_function_execution missing module_name";
    if (!pyutil::truth(function_name))
        return "streaming_function_execution missing function_name";
    for (auto [name, label] : {std::pair{module_name, "module"}, std::pair{function_name, "function"}}) {
        std::string problem = invalid_name_problem(name, label, type_error);
        if (!problem.empty())
            return problem;
    }
    return "";
}

void log_stream_forwarding(const nb::dict &message, nb::handle request_id) {
    if (!log().enabled(pyutil::DEBUG))
        return;
    log().debug("[TIMING] Forwarded to kernel: type=" + log_text(pyutil::field(message, "type")) +
                ", request_id=" + log_text(request_id));
}

// Brings the kernel up to date with the cached code, then files the stream
// as running and starts it in the kernel. A stream that cannot reach the
// kernel is ended with an error (unless the kernel's leaving ended it
// meanwhile); a failure on the way then ends the handler.
Task<> start_stream(nb::object workbook_id, nb::object request_id, nb::object message) {
    ConnectionManager &mgr = manager();
    nb::dict msg = nb::borrow<nb::dict>(message);
    std::exception_ptr failure;
    std::string problem;
    bool recorded = false;
    try {
        co_await full_code_sync(workbook_id);
        log_stream_forwarding(msg, request_id);
        nb::str kernel("kernel");
        nb::dict execute = execute_streaming_message(msg, request_id);
        if (kernel_socket(workbook_id).is_none()) {
            problem = not_connected_text(workbook_id);
        } else {
            // Filed first: the kernel's final message may come before the send returns.
            record_stream(mgr, workbook_id, request_id);
            recorded = true;
            co_await mgr.send_message(kernel, workbook_id, execute);
        }
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception))
            throw;
        failure = std::current_exception();
        problem = unsent_text(workbook_id, failure_text(e));
    }
    if (problem.empty())
        co_return;
    if (recorded && !end_stream(mgr, workbook_id, request_id)) {
        if (failure)
            std::rethrow_exception(failure);  // already ended, with the reason its kernel left
        co_return;
    }
    log().warning("[BusinessLayer] " + log_text(problem) + ": stream " + log_text(request_id) +
                  " answered with an error");
    nb::str error_msg = pyutil::make_str(problem);
    co_await answer_stream_error(workbook_id, request_id, error_msg);
    if (failure)
        std::rethrow_exception(failure);
}

// --- Callable calls --------------------------------------------------------

nb::dict callable_call_error(nb::handle request_id, nb::handle error_msg) {
    return pyutil::make_message({{"kind", nb::str("response")},
                                 {"requestId", request_id},
                                 {"ok", Py_False},
                                 {"error", pyutil::make_message({{"message", error_msg}})}});
}

nb::dict kernel_callable_call(nb::handle workbook_id, nb::handle callable_id, nb::handle args,
                              nb::handle request_id) {
    return pyutil::make_message({{"type", nb::str("python_function_call")},
                                 {"callable_id", callable_id},
                                 {"args", args},
                                 {"request_id", request_id},
                                 {"workbook_id", workbook_id}});
}

Task<> answer_callable_error(nb::object workbook_id, nb::object request_id, nb::object error_msg) {
    nb::dict answer = callable_call_error(request_id, error_msg);
    co_await manager().send_to_addin(std::move(workbook_id), std::move(answer));
}

}  // namespace

Task<> _send_streaming_error(nb::object client_id, nb::object request_id, nb::object error_msg) {
    pyutil::arg_str(client_id, "_send_streaming_error", "client_id");
    pyutil::arg_str(request_id, "_send_streaming_error", "request_id");
    pyutil::arg_str(error_msg, "_send_streaming_error", "error_msg");
    co_await answer_stream_error(std::move(client_id), std::move(request_id), std::move(error_msg));
}

Task<> handle_streaming_function_execution(nb::object client_id, nb::object message) {
    nb::dict msg = checked_message(client_id, message, "handle_streaming_function_execution");
    nb::object request_id = pyutil::field(msg, "request_id");
    if (!pyutil::truth(request_id)) {
        // Nothing can be answered: no answer could be matched to the stream.
        log().warning("streaming_function_execution missing request_id");
        co_return;
    }
    nb::object module_name = pyutil::field(msg, "module_name");
    nb::object function_name = pyutil::field(msg, "function_name");
    std::exception_ptr type_error;
    std::string problem = check_stream_names(module_name, function_name, type_error);
    // The request id keys the stream's record: one that cannot would leave
    // the stream unanswered if its kernel left.
    if (problem.empty() && !usable_request_id(request_id))
        problem = "streaming_function_execution has an unusable request_id " + pyutil::repr_of(request_id) +
                  ": it must be a non-empty, hashable value";
    if (!problem.empty()) {
        log().warning(log_text(problem));
        nb::str error_msg = pyutil::make_str(problem);
        co_await answer_stream_error(client_id, request_id, error_msg);
        if (type_error)
            std::rethrow_exception(type_error);
        co_return;
    }
    co_await start_stream(std::move(client_id), std::move(request_id), std::move(message));
}

// Ends the stream's record (the add-in no longer waits for its end) and is
// passed on without any check: the kernel ignores a cancel for a stream it
// does not run.
Task<> handle_cancel_streaming_function(nb::object client_id, nb::object message) {
    nb::dict msg = checked_message(client_id, message, "handle_cancel_streaming_function");
    end_stream(manager(), client_id, pyutil::field(msg, "request_id"));
    nb::str kernel("kernel");
    nb::dict cancel = cancel_streaming_message(msg);
    co_await manager().send_message(kernel, std::move(client_id), cancel);
}

// Asks the workbook's kernel to invoke a callable it knows by its id. No code
// sync and no name check: the callable already lives in the kernel.
Task<> handle_python_function_call(nb::object client_id, nb::object message) {
    nb::dict msg = checked_message(client_id, message, "handle_python_function_call");
    nb::object callable_id = pyutil::field(msg, "callable_id");
    nb::object args = args_field(msg);
    nb::object request_id = pyutil::field(msg, "requestId");
    if (!pyutil::truth(callable_id)) {
        nb::str error_msg("python_function_call missing callable_id");
        log().warning(pyutil::utf8(error_msg));
        co_await answer_callable_error(client_id, request_id, error_msg);
        co_return;
    }
    if (log().enabled(pyutil::INFO))
        log().info("[Server] Routing python_function_call: callable_id=" + log_text(callable_id) +
                   ", request_id=" + log_text(request_id));

    std::exception_ptr failure;
    std::string problem;
    if (kernel_socket(client_id).is_none()) {
        problem = not_connected_text(client_id);
    } else {
        nb::str kernel("kernel");
        nb::dict call = kernel_callable_call(client_id, callable_id, args, request_id);
        try {
            co_await manager().send_message(kernel, client_id, call);
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception))
                throw;
            failure = std::current_exception();
            problem = unsent_text(client_id, failure_text(e));
        }
    }
    if (problem.empty())
        co_return;
    log().warning("[BusinessLayer] " + log_text(problem) + ": python_function_call " +
                  log_text(request_id) + " answered with an error");
    nb::str error_msg = pyutil::make_str(problem);
    co_await answer_callable_error(client_id, request_id, error_msg);
    if (failure)
        std::rethrow_exception(failure);
}

void bind_streaming_handlers(nb::module_ &m) {
    bind_handlers(m, {{"handle_streaming_function_execution", &handle_streaming_function_execution},
                      {"handle_cancel_streaming_function", &handle_cancel_streaming_function},
                      {"handle_python_function_call", &handle_python_function_call}});
    m.def("_send_streaming_error", coroutine_function(&_send_streaming_error, "_send_streaming_error"),
          pyutil::param("client_id"), pyutil::param("request_id"), pyutil::param("error_msg"));
}

}  // namespace quastor
