// The result batcher: one queue and at most one scheduled flush per workbook.
// The first result queued after a flush schedules the next flush
// COALESCE_DELAY seconds later; results queued meanwhile join the queue. The
// lock is held only while the maps change, never across a wait, and sends
// happen outside it.
#include "quastor/calls/result_batcher.hpp"

#include "bridge/coroutine_object.hpp"
#include "bridge/python_errors.hpp"
#include "quastor/core/module_values.hpp"
#include "pyutil/args.hpp"
#include "pyutil/asyncio.hpp"
#include "pyutil/message.hpp"
#include "pyutil/text.hpp"
#include "pyutil/values.hpp"
#include "quastor/core/connection_manager.hpp"

namespace quastor {

using bridge::coroutine_method;
using pyutil::arg_dict;
using pyutil::arg_str;

namespace {

nb::object new_lock() {
    static PyObject *lock_class = nb::object(pyutil::aio::module().attr("Lock")).release().ptr();
    return nb::handle(lock_class)();
}

// Runs a delayed flush while holding the batcher's Python object, so that the
// scheduled task keeps its batcher alive.
Task<> delayed_flush(nb::object batcher, nb::object workbook_id) {
    co_await nb::cast<ResultBatcher &>(batcher)._flush_after_delay(std::move(workbook_id));
}

std::string results_text(size_t count) {
    return std::to_string(count) + (count == 1 ? " result" : " results");
}

// Runs a few steps that never wait while the (just acquired) lock is held,
// and releases it after them, also when one fails.
template <typename F> auto under_lock(const nb::object &lock, F &&steps) {
    try {
        auto result = steps();
        lock.attr("release")();
        return result;
    } catch (...) {
        lock.attr("release")();
        throw;
    }
}

// True when a failed send was refused for its message, not for its
// connection: JSON encoding refuses a value with TypeError or ValueError, and
// text that is not valid Unicode (a lone surrogate, as non-UTF-8 file names
// give) with UnicodeEncodeError, a ValueError.
bool cannot_be_encoded(nb::handle failure) {
    return PyErr_GivenExceptionMatches(failure.ptr(), PyExc_ValueError) ||
           PyErr_GivenExceptionMatches(failure.ptr(), PyExc_TypeError);
}

// Logs that the connection failed with `count` results still to send, which
// are lost, and raises the failure.
[[noreturn]] void raise_lost(nb::handle workbook_id, size_t count, nb::handle failure) {
    log().log_exception(pyutil::ERROR,
                        "[BusinessLayer] Failed to send " + results_text(count) + " to add-in " +
                            pyutil::log_text(workbook_id) + "; they are lost: " +
                            pyutil::log_text(failure),
                        failure);
    bridge::raise_object(failure);
}

// The failure of the send limits when one is set to something that is not a
// limit, else None. Checked before a batch goes: that failure says nothing
// about the results, which must not be taken for unencodable ones.
nb::object send_limits_failure() {
    try {
        PeerSends::check_limits();
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception))
            throw;
        return bridge::exception_object(e);
    }
    return nb::none();
}

nb::object request_id_of(nb::handle result) {
    PyObject *id = PyDict_Check(result.ptr()) ? pyutil::lookup(result, "request_id") : nullptr;
    return nb::borrow(id ? id : Py_None);
}

// The failed "function_execution_result" that answers a call whose own result
// could not be encoded.
nb::dict unencodable_result(nb::handle request_id, nb::handle failure) {
    std::string why = "The result of this call could not be encoded for sending: " + pyutil::str_of(failure);
    nb::dict error = pyutil::make_message(
        {{"type", nb::str("ResultEncodingError")}, {"message", pyutil::make_str(why)}});
    return pyutil::make_message({{"type", nb::str("function_execution_result")},
                                 {"request_id", request_id},
                                 {"status", nb::str("error")},
                                 {"error", error},
                                 {"logs", nb::str("")}});
}

// The instance dictionary (the class takes attributes of any name, such as
// its own COALESCE_DELAY); null when it has none yet.
PyObject **instance_dict(PyObject *self) {
    Py_ssize_t offset = Py_TYPE(self)->tp_dictoffset;
    return offset > 0 ? reinterpret_cast<PyObject **>(reinterpret_cast<char *>(self) + offset) : nullptr;
}

// The cyclic collector's view of a batcher: its type (a heap type), its
// instance dictionary and what the C++ object holds.
int batcher_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    if (PyObject **dict = instance_dict(self))
        Py_VISIT(*dict);
    if (!nb::inst_ready(self))
        return 0;
    return nb::inst_ptr<ResultBatcher>(self)->traverse(visit, arg);
}

int batcher_clear(PyObject *self) {
    if (PyObject **dict = instance_dict(self))
        Py_CLEAR(*dict);
    if (nb::inst_ready(self))
        nb::inst_ptr<ResultBatcher>(self)->clear();
    return 0;
}

PyType_Slot batcher_slots[] = {
    {Py_tp_traverse, (void *) batcher_traverse},
    {Py_tp_clear, (void *) batcher_clear},
    {0, nullptr},
};

}  // namespace

ResultBatcher::ResultBatcher(nb::object manager) : _manager(std::move(manager)) {
#if PY_VERSION_HEX >= 0x030A0000
    lock_ = new_lock();  // binds no event loop before its first contended use
#else
    // On 3.9 a new Lock binds get_event_loop(): make it now only on a running
    // loop, else at its first use, which is on the loop.
    static PyObject *running = nb::object(pyutil::aio::module().attr("_get_running_loop")).release().ptr();
    if (!nb::handle(running)().is_none())
        lock_ = new_lock();
#endif
}

int ResultBatcher::traverse(visitproc visit, void *arg) const {
    for (nb::handle held : {nb::handle(_manager), nb::handle(_pending), nb::handle(_flush_tasks), nb::handle(lock_)})
        Py_VISIT(held.ptr());
    return 0;
}

void ResultBatcher::clear() {
    _manager = nb::none();
    lock_ = nb::none();  // a later use makes a new one
}

nb::object ResultBatcher::lock() {
    if (!lock_.is_valid() || lock_.is_none())
        lock_ = new_lock();
    return lock_;
}

double ResultBatcher::coalesce_delay() {
    nb::object self = nb::find(this);
    return pyutil::arg_float(self.attr("COALESCE_DELAY"), "_flush_after_delay", "COALESCE_DELAY");
}

Task<> ResultBatcher::add_result(nb::object workbook_id, nb::object message) {
    arg_str(workbook_id, "add_result", "workbook_id");
    arg_dict(message, "add_result", "message");
    nb::object guard = lock();
    co_await bridge::await_py(guard.attr("acquire")());
    under_lock(guard, [&] {
        nb::object queue = pyutil::entry_or_create(_pending, workbook_id, [] { return nb::list(); });
        if (PyList_Append(queue.ptr(), message.ptr()) < 0)
            throw nb::python_error();
        if (!_flush_tasks.contains(workbook_id)) {
            nb::object flush = bridge::to_python(delayed_flush(nb::find(this), workbook_id),
                                                 "_flush_after_delay");
            _flush_tasks[workbook_id] = pyutil::aio::spawn(flush);
        }
        return true;
    });
}

Task<> ResultBatcher::_flush_after_delay(nb::object workbook_id) {
    arg_str(workbook_id, "_flush_after_delay", "workbook_id");
    co_await bridge::await_py(pyutil::aio::sleep(coalesce_delay()));
    try {
        co_await _flush_workbook(workbook_id);
    } catch (nb::python_error &e) {
        // The failed send has been logged with what it lost; nobody awaits
        // this task, so the error ends here.
        if (!e.matches(PyExc_Exception))
            throw;
    }
}

Task<> ResultBatcher::_flush_workbook(nb::object workbook_id) {
    arg_str(workbook_id, "_flush_workbook", "workbook_id");
    nb::object guard = lock();
    co_await bridge::await_py(guard.attr("acquire")());
    nb::object queue = under_lock(guard, [&] {
        nb::object taken = pyutil::take(_pending, workbook_id);
        pyutil::take(_flush_tasks, workbook_id);  // the task itself runs on
        return taken.is_valid() ? taken : nb::object(nb::list());
    });

    size_t count = nb::len(queue);
    if (count == 0)
        co_return;
    nb::object limits_failure = send_limits_failure();
    if (!limits_failure.is_none())
        raise_lost(workbook_id, count, limits_failure);
    nb::object outgoing = count == 1 ? nb::object(queue[0])
                                     : nb::object(pyutil::make_message(
                                           {{"type", nb::str("batch_results")}, {"results", queue}}));
    nb::object failure = co_await send_or_failure(workbook_id, outgoing);
    if (failure.is_none())
        co_return;
    if (!cannot_be_encoded(failure))
        raise_lost(workbook_id, count, failure);
    // One result that cannot be encoded must not cost the others their
    // answers: only now, after the failure, do the results go one by one.
    log().warning("[BusinessLayer] " + results_text(count) + " for add-in " +
                  pyutil::log_text(workbook_id) + " could not be encoded as one message (" +
                  pyutil::log_text(failure) + "); sending them one by one");
    co_await send_one_by_one(workbook_id, queue);
}

Task<> ResultBatcher::send_one_by_one(nb::object workbook_id, nb::object queue) {
    size_t count = nb::len(queue);
    for (size_t i = 0; i < count; ++i) {
        nb::object result = queue[i];
        nb::object failure = co_await send_or_failure(workbook_id, result);
        if (failure.is_none())
            continue;
        if (!cannot_be_encoded(failure))
            raise_lost(workbook_id, count - i, failure);
        nb::object request_id = request_id_of(result);
        log().error("[BusinessLayer] The result for request_id " + pyutil::log_text(request_id) +
                    " could not be encoded for add-in " + pyutil::log_text(workbook_id) + " (" +
                    pyutil::log_text(failure) + "); it is answered with an error");
        nb::object answer = unencodable_result(request_id, failure);
        nb::object answer_failure = co_await send_or_failure(workbook_id, answer);
        if (answer_failure.is_none())
            continue;
        if (!cannot_be_encoded(answer_failure))
            raise_lost(workbook_id, count - i, answer_failure);
        // Only the request id itself can make the error answer unencodable,
        // and then no answer can name the call.
        log().error("[BusinessLayer] The call with request_id " + pyutil::log_text(request_id) +
                    " cannot be answered: not even its error result can be encoded");
    }
}

Task<nb::object> ResultBatcher::send_or_failure(nb::object workbook_id, nb::object message) {
    nb::object failure = nb::none();
    try {
        co_await send_to_addin(workbook_id, message);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception))
            throw;
        failure = bridge::exception_object(e);
    }
    co_return failure;
}

Task<> ResultBatcher::flush_all() {
    nb::object guard = lock();
    co_await bridge::await_py(guard.attr("acquire")());
    nb::list ids = under_lock(guard, [&] {
        nb::list copy;
        for (auto [workbook_id, queue] : _pending)
            copy.append(workbook_id);
        return copy;
    });
    for (nb::handle workbook_id : ids)
        co_await _flush_workbook(nb::borrow(workbook_id));
}

Task<> ResultBatcher::send_to_addin(nb::object workbook_id, nb::object message) {
    nb::object manager = _manager;  // held for the whole send
    if (nb::isinstance<ConnectionManager>(manager)) {
        co_await nb::cast<ConnectionManager &>(manager).send_message(nb::str("addin"), workbook_id,
                                                                     message);
        co_return;
    }
    co_await bridge::await_py(manager.attr("send_message")("addin", workbook_id, message));
}

Task<> queue_function_result(ConnectionManager &manager, nb::object workbook_id, nb::object message) {
    nb::object batcher = manager._result_batcher;  // held while the result is queued
    if (nb::isinstance<ResultBatcher>(batcher)) {
        co_await nb::cast<ResultBatcher &>(batcher).add_result(std::move(workbook_id), std::move(message));
        co_return;
    }
    co_await bridge::await_py(batcher.attr("add_result")(workbook_id, message));
}

void bind_result_batcher(nb::module_ &m) {
    nb::class_<ResultBatcher> cls(m, "ResultBatcher", nb::dynamic_attr(), nb::type_slots(batcher_slots),
                                  "Collects function results per workbook and sends them to the "
                                  "add-in after a short coalescing delay.");
    cls.def(nb::init<nb::object>(), pyutil::param("manager"));
    cls.attr("COALESCE_DELAY") = ResultBatcher::kDefaultCoalesceDelay;
    cls.def_rw("_manager", &ResultBatcher::_manager, nb::for_setter(pyutil::param("value")));
    cls.def_rw("_pending", &ResultBatcher::_pending);
    cls.def_rw("_flush_tasks", &ResultBatcher::_flush_tasks);
    cls.def_prop_rw("_lock", &ResultBatcher::lock, &ResultBatcher::set_lock);
    cls.def("add_result", coroutine_method(&ResultBatcher::add_result, "add_result"),
            pyutil::param("workbook_id"), pyutil::param("message"));
    cls.def("_flush_after_delay", coroutine_method(&ResultBatcher::_flush_after_delay, "_flush_after_delay"),
            pyutil::param("workbook_id"));
    cls.def("_flush_workbook", coroutine_method(&ResultBatcher::_flush_workbook, "_flush_workbook"),
            pyutil::param("workbook_id"));
    cls.def("flush_all", coroutine_method(&ResultBatcher::flush_all, "flush_all"));
    // Every manager made from now on gets a batcher of its own.
    set_result_batcher_maker(&make_result_batcher);
}

nb::object make_result_batcher(nb::handle manager) {
    return nb::type<ResultBatcher>()(manager);
}

}  // namespace quastor
