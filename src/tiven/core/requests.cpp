// Requests with a time-out. A request is filed in `_pending_requests` under
// its id and, beside it, in a record of its own (keyed by the identity of its
// entry) that holds its time-out. Whoever removes the record (the reply, the
// timer, or the clean-up at stop) runs the callback, so each callback runs
// exactly once, and a timer only ever ends the very request it was armed for,
// even when a newer request has taken over the same id.
#include <chrono>

#include "bridge/coroutine_object.hpp"
#include "pyutil/args.hpp"
#include "pyutil/asyncio.hpp"
#include "pyutil/message.hpp"
#include "pyutil/text.hpp"
#include "pyutil/values.hpp"
#include "tiven/core/client.hpp"
#include "tiven/core/error_text.hpp"
#include "tiven/core/loop_callbacks.hpp"
#include "tiven/core/module_values.hpp"

namespace tiven {

namespace {

// Fields of a record.
enum Field : Py_ssize_t { kEntry, kRequestId, kTimeout, kDeadline, kHandle, kRunId, kFields };

double now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

nb::object key_of(nb::handle entry) { return nb::steal(PyLong_FromVoidPtr(entry.ptr())); }

nb::object item(nb::handle record, Field field) { return nb::borrow(PyList_GET_ITEM(record.ptr(), field)); }

nb::dict timeout_result(nb::handle request_id, double timeout) {
    nb::str message = pyutil::make_str("Request timed out after " + pyutil::repr_of(nb::float_(timeout)) + "s");
    return pyutil::make_message({{"error", nb::str("timeout")}, {"request_id", request_id}, {"message", message}});
}

}  // namespace

nb::object Tiven::send_and_wait_response(nb::handle message, nb::object callback, nb::handle response_type,
                                         nb::handle timeout) {
    nb::dict checked = pyutil::arg_dict(message, "send_and_wait_response", "message");
    nb::object expected = pyutil::arg_optional_str(response_type, "send_and_wait_response", "response_type");
    double seconds = pyutil::arg_float(timeout, "send_and_wait_response", "timeout");

    nb::object request_id = pyutil::field(checked, "request_id");
    if (!pyutil::truth(request_id))
        request_id = pyutil::new_uuid_text();
    checked["request_id"] = request_id;

    nb::dict entry = pyutil::make_message({{"callback", callback}, {"response_type", expected}});
    nb::object key = key_of(entry);
    nb::list record;
    record.append(entry);
    record.append(request_id);
    record.append(nb::float_(seconds));
    record.append(nb::float_(now() + seconds));  // deadline
    record.append(nb::none());                   // timer handle, once armed
    record.append(nb::int_(0));                  // run that armed it
    nb::object replaced;  // released after the lock
    {
        std::lock_guard<RequestLock> guard(lock_);
        replaced = nb::borrow(pyutil::lookup(pending_requests, request_id));
        pending_requests[request_id] = entry;
        request_timers_[key] = record;
    }
    send_message(checked);

    // Without a live worker loop the request waits for the next start, which
    // arms it with the time it has left, or for the clean-up of a stop.
    std::shared_ptr<WorkerRun> run = run_;
    if (run && !run->loop.is_none()) {
        run->timers_to_arm.push_back(key);
        hand_to_worker(run);
    }
    return request_id;
}

// Arms the timer of one outstanding request on the worker loop (worker thread).
void Tiven::arm_request_timer(nb::handle key, uint64_t run_id) {
    std::shared_ptr<WorkerRun> run = run_;
    if (!run || run->id != run_id || run->loop.is_none())
        return;
    nb::object record;
    {
        std::lock_guard<RequestLock> guard(lock_);
        record = nb::borrow(pyutil::lookup(request_timers_, key));
    }
    if (!record.is_valid())
        return;  // answered already
    if (nb::cast<uint64_t>(item(record, kRunId)) == run_id && !item(record, kHandle).is_none())
        return;  // armed already on this loop
    double remaining = std::max(0.0, nb::cast<double>(item(record, kDeadline)) - now());
    nb::object handle = run->loop.attr("call_later")(remaining, timer_fired_callback(), nb::find(this), key);
    nb::object run_number = nb::int_(run_id);
    {
        std::lock_guard<RequestLock> guard(lock_);
        PyList_SetItem(record.ptr(), kHandle, handle.inc_ref().ptr());
        PyList_SetItem(record.ptr(), kRunId, run_number.inc_ref().ptr());
    }
}

// Requests made before this start, or left from an earlier one, get their
// timers on the new loop with the time they have left.
void Tiven::arm_waiting_requests(const WorkerRun &run) {
    nb::list keys;
    {
        std::lock_guard<RequestLock> guard(lock_);
        keys = nb::steal<nb::list>(PyDict_Keys(request_timers_.ptr()));
    }
    for (nb::handle key : keys)
        arm_request_timer(key, run.id);
}

void Tiven::request_timer_fired(nb::handle key) {
    nb::object record;
    {
        std::lock_guard<RequestLock> guard(lock_);
        record = nb::borrow(pyutil::lookup(request_timers_, key));
    }
    if (!record.is_valid())
        return;
    complete_with_timeout(item(record, kEntry), item(record, kRequestId),
                          nb::cast<double>(item(record, kTimeout)));
}

// Takes a request out of both tables; true when it was still outstanding
// (the caller then owns its callback).
bool Tiven::claim_request(nb::handle entry, nb::handle request_id) {
    nb::object key = key_of(entry);
    nb::object record, listed;  // released after the lock
    std::lock_guard<RequestLock> guard(lock_);
    record = pyutil::take(request_timers_, key);
    listed = nb::borrow(pyutil::lookup(pending_requests, request_id));
    bool in_table = listed.is_valid() && listed.is(entry);
    if (in_table)
        pyutil::remove(pending_requests, request_id);
    return record.is_valid() || in_table;
}

void Tiven::complete_with_timeout(nb::handle entry, nb::handle request_id, double timeout) {
    nb::object holder = nb::borrow(entry);
    if (!claim_request(entry, request_id))
        return;
    invoke_callback(entry[nb::str("callback")], timeout_result(request_id, timeout));
}

void Tiven::time_out_outstanding_requests() {
    nb::list records;
    {
        std::lock_guard<RequestLock> guard(lock_);
        records = nb::steal<nb::list>(PyDict_Values(request_timers_.ptr()));
    }
    for (nb::handle record : records) {
        try {
            complete_with_timeout(item(record, kEntry), item(record, kRequestId),
                                  nb::cast<double>(item(record, kTimeout)));
        } catch (nb::python_error &e) {
            log().error("[Tiven] Request time-out error: " + error_text(e));
        }
    }
}

nb::object Tiven::claim_reply(nb::handle message) {
    nb::dict reply = nb::borrow<nb::dict>(message);
    nb::object request_id = pyutil::field(reply, "request_id");
    if (!pyutil::truth(request_id))
        return nb::object();
    nb::object entry, callback, record;  // released after the lock
    {
        std::lock_guard<RequestLock> guard(lock_);
        entry = nb::borrow(pyutil::lookup(pending_requests, request_id));
        if (!entry.is_valid())
            return nb::object();
        nb::object expected = entry[nb::str("response_type")];
        if (pyutil::truth(expected)) {
            PyObject *type = pyutil::lookup(reply, "type");
            if (!type || !expected.equal(nb::handle(type)))
                return nb::object();  // not the expected reply: the request keeps waiting
        }
        callback = entry[nb::str("callback")];
        pyutil::remove(pending_requests, request_id);
        nb::object key = key_of(entry);
        record = pyutil::take(request_timers_, key);
    }
    if (record.is_valid() && !item(record, kHandle).is_none())
        item(record, kHandle).attr("cancel")();
    return callback;
}

// `self` is never read: the coroutine frame holds this reference so that the client
// outlives the coroutine, however long the event loop keeps it.
Task<void> Tiven::check_timeout([[maybe_unused]] nb::object self, nb::object request_id, nb::object entry,
                                double timeout) {
    co_await bridge::await_py(pyutil::aio::sleep(timeout));
    if (entry.is_valid() && !entry.is_none())
        complete_with_timeout(entry, request_id, timeout);
}

nb::object Tiven::pending_entry(nb::handle request_id) {
    std::lock_guard<RequestLock> guard(lock_);
    return pyutil::lookup_or(pending_requests, request_id, nb::none());
}

void bind_requests(ClientClass &cls) {
    cls.def("send_and_wait_response", &Tiven::send_and_wait_response, pyutil::param("message"), pyutil::param("callback"),
            pyutil::param("response_type") = nb::none(), pyutil::param("timeout") = 30.0);
    cls.def(
        "_check_timeout",
        [](Tiven &t, nb::handle request_id, nb::handle timeout) {
            nb::str id = pyutil::arg_str(request_id, "_check_timeout", "request_id");
            double seconds = pyutil::arg_float(timeout, "_check_timeout", "timeout");
            // The watcher belongs to the request pending under the id now.
            return bridge::to_python(t.check_timeout(nb::find(&t), id, t.pending_entry(id), seconds),
                                     "_check_timeout");
        },
        pyutil::param("request_id"), pyutil::param("timeout"));
}

}  // namespace tiven
