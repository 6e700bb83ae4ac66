/*
 * Tracks spreadsheet function calls that were sent to a kernel and not yet answered, in the
 * manager's _pending_function_executions dict from request id to workbook id. An entry is taken
 * out at most once, by the kernel's report, a failed send or the kernel's going, and whoever takes
 * it queues the add-in's function_execution_result. Results queued without waiting run as eager
 * tasks, held in a process-wide set until they are done.
 */
#include "quastor/calls/pending_calls.hpp"

#include <string>

#include "bridge/coroutine_object.hpp"
#include "bridge/eager_start.hpp"
#include "bridge/python_errors.hpp"
#include "quastor/core/module_values.hpp"
#include "pyutil/asyncio.hpp"
#include "pyutil/message.hpp"
#include "pyutil/text.hpp"
#include "pyutil/values.hpp"
#include "quastor/core/connection_manager.hpp"
#include "quastor/calls/result_batcher.hpp"

namespace quastor {

namespace {

// The workbook of a pending call; a request id that cannot be hashed (sent
// by a peer) is simply not found.
PyObject *pending_entry(ConnectionManager &mgr, nb::handle request_id) {
    // An unhashable id, such as a list sent by a peer, reads as absent.
    return pyutil::lookup_hashable(mgr._pending_function_executions, request_id);
}

void remove_entry(ConnectionManager &mgr, nb::handle request_id) {
    pyutil::remove(mgr._pending_function_executions, request_id);
}

bool same_workbook(PyObject *recorded, nb::handle workbook_id) {
    // Same object: equal without calling __eq__.
    if (recorded == workbook_id.ptr())
        return true;
    int equal = PyObject_RichCompareBool(recorded, workbook_id.ptr(), Py_EQ);
    if (equal < 0)
        throw nb::python_error();
    return equal == 1;
}

// Tasks of results whose queueing had to wait; held until they finish.
nb::set &held_queueings() {
    static nb::set *tasks = new nb::set();  // lives as long as the process
    return *tasks;
}

}  // namespace

bool usable_request_id(nb::handle request_id) {
    // Falsy ids fail here: "", None and 0 alike.
    if (!pyutil::truth(request_id))
        return false;
    if (PyObject_Hash(request_id.ptr()) == -1) {
        // Only TypeError means unhashable; an error raised by a custom __hash__ propagates.
        if (!PyErr_ExceptionMatches(PyExc_TypeError))
            throw nb::python_error();
        PyErr_Clear();
        return false;
    }
    return true;
}

void record_pending_call(ConnectionManager &mgr, nb::handle request_id, nb::handle workbook_id) {
    if (PyDict_SetItem(mgr._pending_function_executions.ptr(), request_id.ptr(), workbook_id.ptr()) < 0)
        throw nb::python_error();
}

nb::object take_pending_call(ConnectionManager &mgr, nb::handle request_id) {
    // An empty or None id matches nothing, so its report is relayed.
    if (!pyutil::truth(request_id))
        return nb::object();
    PyObject *workbook = pending_entry(mgr, request_id);
    if (!workbook)
        return nb::object();
    // Borrowed before deleting, since the deletion drops the dict's own reference.
    nb::object taken = nb::borrow(workbook);
    remove_entry(mgr, request_id);
    return taken;
}

bool take_pending_call_of(ConnectionManager &mgr, nb::handle request_id, nb::handle workbook_id) {
    PyObject *workbook = pending_entry(mgr, request_id);
    // Removed only when it belongs to this workbook; false tells the caller the call was already
    // answered, for instance by the kernel's clean-up.
    if (!workbook || !same_workbook(workbook, workbook_id))
        return false;
    remove_entry(mgr, request_id);
    return true;
}

nb::dict kernel_unavailable_result(nb::handle request_id, std::string_view why) {
    nb::dict error = pyutil::make_message(
        {{"type", nb::str("KernelUnavailable")}, {"message", pyutil::make_str(why)}});
    return pyutil::make_message({{"type", nb::str("function_execution_result")},
                                 {"request_id", request_id},
                                 {"status", nb::str("error")},
                                 {"error", error},
                                 {"logs", nb::str("")}});
}

bridge::Task<> queue_call_result(ConnectionManager &mgr, nb::object workbook_id, nb::object result) {
    co_await queue_function_result(mgr, std::move(workbook_id), std::move(result));
}

void queue_call_result_now(ConnectionManager &mgr, nb::handle workbook_id, nb::handle result) {
    // Becomes a Python awaitable named add_result, runnable as an asyncio task.
    nb::object queueing = bridge::to_python(
        queue_call_result(mgr, nb::borrow(workbook_id), nb::borrow(result)), "add_result");
    nb::object task = bridge::start_task_eagerly(queueing);
    if (task.is_none())
        return;
    held_queueings().add(task);
    // The set holds a strong reference, as the event loop keeps tasks only weakly; the done
    // callback drops it.
    task.attr("add_done_callback")(held_queueings().attr("discard"));
}

void fail_pending_calls(nb::handle workbook_id, std::string_view what_happened) {
    try {
        ConnectionManager &mgr = manager();
        nb::list request_ids;
        // Collected first: deleting from the dict while iterating it would raise.
        for (auto [request_id, workbook] : mgr._pending_function_executions) {
            if (same_workbook(workbook.ptr(), workbook_id))
                request_ids.append(request_id);
        }
        if (nb::len(request_ids) == 0)
            return;
        std::string why = "The kernel of workbook " + pyutil::str_of(workbook_id) + " " +
                          std::string(what_happened);
        for (nb::handle request_id : request_ids) {
            // Removed before answering, so a late kernel report for it finds nothing and is
            // relayed, not answered twice.
            remove_entry(mgr, request_id);
            queue_call_result_now(mgr, workbook_id, kernel_unavailable_result(request_id, why));
        }
        log().warning("[BusinessLayer] Answered " + std::to_string(nb::len(request_ids)) +
                      " pending function call(s) of workbook " + pyutil::log_text(workbook_id) +
                      " with an error: its kernel " + std::string(what_happened));
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception))
            throw;
        // Logged, not raised, so the stream clean-up that follows in the kernel-gone handler still
        // runs.
        log().log_exception(pyutil::ERROR,
                            "[BusinessLayer] Failed to answer the pending function calls of workbook " +
                                pyutil::log_text(workbook_id) + ": " + pyutil::str_of(e.value()),
                            bridge::exception_object(e));
    }
}

}  // namespace quastor
