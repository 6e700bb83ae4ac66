// The add-in's spreadsheet function calls and workbook events: checked, the
// kernel brought up to date with the cached code, then handed to the
// workbook's kernel. A function call is answered later, by its kernel's result
// (kernel_results.cpp) or by a failed result when the kernel cannot answer it
// (pending_calls.hpp); an event call is not tracked.
#include <exception>
#include <string>

#include "quastor/core/handler_support.hpp"
#include "quastor/core/request_ids.hpp"
#include "quastor/core/validation.hpp"
#include "quastor/calls/pending_calls.hpp"
#include "quastor/calls/bindings.hpp"
#include "quastor/core/module_values.hpp"
#include "pyutil/args.hpp"
#include "pyutil/message.hpp"
#include "pyutil/text.hpp"
#include "pyutil/values.hpp"
#include "quastor/core/connection_manager.hpp"
#include "quastor/modules/code_sync.hpp"

namespace quastor {

using bridge::Task;

namespace {

// What one call is, read from the add-in's message before any check runs.
struct Call {
    nb::object workbook_id;
    nb::object type;
    nb::object module_name;
    nb::object function_name;
    nb::object args;
    nb::object request_id;
    bool is_function = false;
};

Call read_call(nb::handle client_id, const nb::dict &message) {
    Call call;
    call.workbook_id = nb::borrow(client_id);
    call.type = pyutil::field(message, "type", nb::str(""));
    call.module_name = pyutil::field(message, "module_name", nb::str(""));
    call.function_name = pyutil::field(message, "function_name", nb::str(""));
    PyObject *args = pyutil::lookup(message, "args");
    call.args = args ? nb::borrow(args) : nb::object(nb::list());
    PyObject *request_id = pyutil::lookup(message, "request_id");
    call.request_id = request_id ? nb::borrow(request_id) : nb::object(pyutil::new_uuid_text());
    call.is_function = PyUnicode_CheckExact(call.type.ptr()) &&
                       pyutil::utf8(call.type) == "function_execution";
    return call;
}

nb::dict validation_error(const std::string &text) {
    return pyutil::make_message(
        {{"type", nb::str("ValidationError")}, {"message", pyutil::make_str(text)}});
}

// Answers a call that failed its checks: "execution_error", and for a
// function call also the failed "function_execution_result", sent at once.
Task<> send_error(Call call, std::string error_msg) {
    ConnectionManager &mgr = manager();
    nb::str addin("addin");
    nb::dict answer = pyutil::make_message({{"type", nb::str("execution_error")},
                                            {"success", Py_False},
                                            {"error", validation_error(error_msg)},
                                            {"request_id", call.request_id},
                                            {"workbook_id", call.workbook_id},
                                            {"module_name", call.module_name},
                                            {"function_name", call.function_name}});
    co_await mgr.send_message(addin, call.workbook_id, answer);
    if (!call.is_function)
        co_return;
    nb::dict result = pyutil::make_message({{"type", nb::str("function_execution_result")},
                                            {"request_id", call.request_id},
                                            {"success", Py_False},
                                            {"error", validation_error(error_msg)}});
    co_await mgr.send_message(addin, call.workbook_id, result);
}

// Why the call must be refused, or "" when it passes; checks in a fixed order
// so that exactly one error is reported. `type_error` is set when a name is
// not text: the call is still answered, then the handler ends with that error.
std::string check_call(const Call &call, std::exception_ptr &type_error) {
    if (!pyutil::truth(call.module_name))
        return "function_execution/event_execution missing module_name";
    if (!pyutil::truth(call.function_name))
        return "function_execution/event_execution missing function_name";
    for (auto [name, label] : {std::pair{&call.module_name, "module"},
                               std::pair{&call.function_name, "function"}}) {
        std::string problem = invalid_name_problem(*name, label, type_error);
        if (!problem.empty())
            return problem;
    }
    // The request id keys the pending call and its answer: one that cannot
    // (empty, null, unhashable) would leave the call unanswered for ever.
    if (call.is_function && !usable_request_id(call.request_id))
        return "function_execution has an unusable request_id " + pyutil::repr_of(call.request_id) +
               ": it must be a non-empty, hashable value";
    return "";
}

nb::dict kernel_message(const Call &call, const nb::dict &message) {
    nb::dict sent = pyutil::make_message(
        {{"type", nb::str(call.is_function ? "custom_function_call" : "event_execution")},
         {"module_name", call.module_name},
         {"function_name", call.function_name},
         {"args", call.args},
         {"request_id", call.request_id},
         {"workbook_id", call.workbook_id}});
    if (!call.is_function) {
        for (const char *key : {"object_name", "event_type", "object_type"})
            sent[key] = pyutil::field(message, key, nb::str(""));
    }
    return sent;
}

void log_forwarding(const Call &call) {
    if (!log().enabled(pyutil::DEBUG))
        return;
    log().debug("Forwarding function/event execution to kernel: " + pyutil::log_text(call.module_name) +
                "." + pyutil::log_text(call.function_name));
    log().debug(std::string("[TIMING] Forwarded to kernel: type=") +
                (call.is_function ? "custom_function_call" : "event_execution") +
                ", request_id=" + pyutil::log_text(call.request_id));
}

// A function call whose kernel cannot get it is answered at once with a
// failed result, instead of waiting for an answer that cannot come.
void answer_undeliverable(const Call &call) {
    std::string why = "The kernel of workbook " + pyutil::str_of(call.workbook_id) + " is not connected";
    log().warning("[BusinessLayer] " + pyutil::log_text(why) + ": function call " +
                  pyutil::log_text(call.module_name) + "." + pyutil::log_text(call.function_name) +
                  " (request_id=" + pyutil::log_text(call.request_id) + ") answered with an error");
    queue_call_result_now(manager(), call.workbook_id, kernel_unavailable_result(call.request_id, why));
}

// Syncs the code, records a function call as pending and sends the call to
// the kernel. A function call that fails on the way is answered with an
// error (unless its kernel's clean-up answered it already); the failure then
// ends the handler.
Task<> deliver(Call call, nb::dict message) {
    ConnectionManager &mgr = manager();
    bool recorded = false;
    std::exception_ptr failure;
    std::string failure_text;
    try {
        co_await full_code_sync(call.workbook_id);
        nb::dict sent = kernel_message(call, message);
        log_forwarding(call);
        nb::object kernel = mgr.get_connection(nb::str("kernel"), call.workbook_id);
        if (kernel.is_none()) {
            if (call.is_function)
                answer_undeliverable(call);
            co_return;
        }
        if (call.is_function) {
            record_pending_call(mgr, call.request_id, call.workbook_id);
            recorded = true;
        }
        co_await mgr.peer_sends.send(kernel, sent);
    } catch (nb::python_error &e) {
        failure = std::current_exception();
        failure_text = pyutil::str_of(e.value());
        if (failure_text.empty())
            failure_text = Py_TYPE(e.value().ptr())->tp_name;
    }
    if (!failure)
        co_return;
    if (!call.is_function)
        std::rethrow_exception(failure);
    if (!recorded || take_pending_call_of(mgr, call.request_id, call.workbook_id)) {
        std::string why = "The call could not be sent to the kernel of workbook " +
                          pyutil::str_of(call.workbook_id) + ": " + failure_text;
        queue_call_result_now(mgr, call.workbook_id, kernel_unavailable_result(call.request_id, why));
    }
    std::rethrow_exception(failure);
}

}  // namespace

Task<> handle_function_event_execution(nb::object client_id, nb::object message) {
    nb::dict msg = checked_message(client_id, message, "handle_function_event_execution");
    Call call = read_call(client_id, msg);

    std::exception_ptr type_error;
    std::string problem = check_call(call, type_error);
    if (!problem.empty()) {
        log().warning(pyutil::log_text(problem));
        co_await send_error(call, problem);
        if (type_error)
            std::rethrow_exception(type_error);
        co_return;
    }
    co_await deliver(std::move(call), msg);
}

void bind_execution_handlers(nb::module_ &m) {
    bind_handlers(m, {{"handle_function_event_execution", &handle_function_event_execution}});
}

}  // namespace quastor
