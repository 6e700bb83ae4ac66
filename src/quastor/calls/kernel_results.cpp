// The kernel's reports of the calls and streams it ran. A report that
// answers a pending spreadsheet function call becomes the add-in's
// "function_execution_result", queued with the result batcher; any other report is relayed to the add-in and every IDE. A
// stream's results are relayed as they come, its final one ending the
// stream's record; those of a stream the broker has ended itself are dropped.
#include "quastor/calls/kernel_outputs.hpp"
#include "quastor/calls/pending_calls.hpp"
#include "quastor/calls/running_streams.hpp"
#include "quastor/calls/bindings.hpp"
#include "quastor/core/handler_support.hpp"
#include "quastor/core/module_values.hpp"
#include "pyutil/args.hpp"
#include "pyutil/message.hpp"
#include "pyutil/text.hpp"
#include "pyutil/values.hpp"
#include "quastor/core/connection_manager.hpp"

namespace quastor {

using bridge::Task;

namespace {

// How one kind of report becomes a result.
struct ReportKind {
    const char *operation;
    bool success;
    const char *status;       // "success" or "error"
    const char *value_key;    // "result" or "error"
    const char *queued_text;  // start of the debug line once queued
};

constexpr ReportKind kSuccess{"handle_kernel_execution_result", true, "success", "result",
                              "Queued function_execution_result for request_id: "};
constexpr ReportKind kFailure{"handle_kernel_execution_error", false, "error", "error",
                              "Queued function_execution_result (error) for request_id: "};

nb::object report_value(const ReportKind &kind, const nb::dict &report) {
    PyObject *value = pyutil::lookup(report, kind.value_key);
    if (value)
        return nb::borrow(value);
    if (kind.success)
        return nb::none();
    return pyutil::make_message({{"message", nb::str("Unknown error")}});
}

// Any kernel may answer a call pending for another workbook; the result still
// goes to the add-in that made the call. Not refused, but never silent.
void warn_of_foreign_answer(const nb::object &kernel_id, const nb::object &workbook_id,
                            const nb::object &request_id) {
    if (workbook_id.equal(kernel_id))
        return;
    log().warning("[BusinessLayer] The kernel of workbook " + pyutil::log_text(kernel_id) +
                  " answered request " + pyutil::log_text(request_id) + " of workbook " +
                  pyutil::log_text(workbook_id) + "; the result goes to the add-in of workbook " +
                  pyutil::log_text(workbook_id));
}

Task<> answer_or_relay(ReportKind kind, nb::object client_id, nb::object message) {
    nb::dict report = checked_message(client_id, message, kind.operation);
    static PyObject *not_available = nb::str("N/A").release().ptr();
    nb::object request_id = pyutil::field(report, "request_id", not_available);

    // Looking the call up and taking it out is one step: of two reports with
    // the same id only the first answers the call.
    ConnectionManager &mgr = manager();
    nb::object workbook_id = take_pending_call(mgr, request_id);
    if (!workbook_id.is_valid()) {
        co_await handle_kernel_transfer(std::move(client_id), std::move(message));
        co_return;
    }
    warn_of_foreign_answer(client_id, workbook_id, request_id);
    nb::dict result = pyutil::make_message({{"type", nb::str("function_execution_result")},
                                            {"request_id", request_id},
                                            {"status", nb::str(kind.status)},
                                            {kind.value_key, report_value(kind, report)},
                                            {"logs", pyutil::field(report, "logs", nb::str(""))}});
    co_await queue_call_result(mgr, workbook_id, result);
    if (log().enabled(pyutil::DEBUG))
        log().debug(kind.queued_text + pyutil::log_text(request_id));
}

}  // namespace

Task<> handle_kernel_execution_result(nb::object client_id, nb::object message) {
    co_await answer_or_relay(kSuccess, std::move(client_id), std::move(message));
}

Task<> handle_kernel_execution_error(nb::object client_id, nb::object message) {
    co_await answer_or_relay(kFailure, std::move(client_id), std::move(message));
}

// A stream's results go to the add-in and every IDE as they come. The
// final one ends the stream's record once it has been handed to the add-in's
// connection: from then on it goes out even if the kernel leaves, and until
// then the kernel's leaving ends the stream with the broker's error final.
Task<> handle_kernel_streaming_result(nb::object client_id, nb::object message) {
    nb::dict result = checked_message(client_id, message, "handle_kernel_streaming_result");
    ConnectionManager &mgr = manager();
    if (!stream_result_passes(mgr, client_id, result)) {
        if (log().enabled(pyutil::DEBUG))
            log().debug("[BusinessLayer] Dropped a streaming_function_result of stream " +
                        pyutil::log_text(pyutil::field(result, "request_id")) + " of workbook " +
                        pyutil::log_text(client_id) + ": the broker already ended that stream");
        co_return;
    }
    checked_message(client_id, message, "handle_kernel_transfert");
    AddinSend addin = issue_to_addin(mgr, client_id, message);
    PyObject *request_id = pyutil::lookup(result, "request_id");
    if (request_id && is_stream_final(result) && end_stream(mgr, client_id, request_id) &&
        addin.error.is_valid() && !is_disconnect(addin.error))
        end_stream_unsent(client_id, request_id, addin.error);
    nb::object waiting = addin.waiting;
    nb::object error = addin.error;
    co_await finish_relay(std::move(message), std::move(waiting), std::move(error));
}

void bind_kernel_result_handlers(nb::module_ &m) {
    bind_handlers(m, {{"handle_kernel_execution_result", &handle_kernel_execution_result},
                      {"handle_kernel_execution_error", &handle_kernel_execution_error},
                      {"handle_kernel_streaming_result", &handle_kernel_streaming_result}});
}

}  // namespace quastor
