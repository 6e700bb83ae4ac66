/*
 * Keeps two per-workbook tables on the manager, each a dict of workbook id to a dict of request
 * ids, and sends the broker's own error final messages for streams. record_stream files a running
 * stream and forgets any ended entry under the same id; end_stream takes it out again.
 * stream_result_passes checks a kernel's stream message against the ended table, dropping it and,
 * on a final message, forgetting the entry. end_running_streams empties a workbook's running
 * record at once, marks those streams ended only while its kernel connection is still registered,
 * and hands the error endings to a separate task. forget_ended_streams drops that mark when a
 * kernel connection of the workbook ends.
 */
#include "quastor/calls/running_streams.hpp"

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

namespace quastor {

namespace {

// table[workbook_id], a map; a new one is filed when `create` is set, else
// null when there is none.
PyObject *workbook_streams(const nb::dict &table, nb::handle workbook_id, bool create) {
    PyObject *streams = pyutil::lookup(table, workbook_id);
    // An entry that is not a dict counts as absent; with `create` set it is overwritten by a fresh
    // dict.
    if (streams && PyDict_Check(streams))
        return streams;
    if (!create)
        return nullptr;
    nb::dict fresh;
    if (PyDict_SetItem(table.ptr(), workbook_id.ptr(), fresh.ptr()) < 0)
        throw nb::python_error();
    // A borrowed pointer, valid only while the table keeps this entry.
    return fresh.ptr();  // held by the table
}

// Looks `request_id` up in a workbook's map; an id that cannot be a key is
// simply absent.
bool has_stream(PyObject *streams, nb::handle request_id) {
    return streams && pyutil::lookup_hashable(streams, request_id);
}

// Removes the stream from table[workbook_id]; a workbook left without any
// leaves the table too. True when it was there.
bool remove_stream(const nb::dict &table, nb::handle workbook_id, nb::handle request_id) {
    PyObject *streams = workbook_streams(table, workbook_id, false);
    if (!has_stream(streams, request_id))
        return false;
    pyutil::remove(streams, request_id);
    // A workbook whose map becomes empty leaves the table, so the table never keeps an empty map
    // and later lookups return null.
    if (PyDict_Size(streams) == 0)
        pyutil::remove(table, workbook_id);
    return true;
}

// Sends the error final messages one after another; a send that fails is
// logged and the others still go.
bridge::Task<> send_stream_endings(nb::object workbook_id, nb::list endings) {
    for (nb::handle ending : endings) {
        nb::object message = nb::borrow(ending);
        std::string failure;
        // Only the failure text is kept here, and logging happens after the handler; an exception
        // outside Exception propagates and stops the remaining sends.
        try {
            co_await manager().send_to_addin(workbook_id, message);
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception))
                throw;
            failure = pyutil::str_of(e.value());
        }
        if (!failure.empty())
            log().error("[BusinessLayer] Failed to end stream " + pyutil::log_text(message["request_id"]) +
                        " of workbook " + pyutil::log_text(workbook_id) + " at its add-in: " + failure);
    }
}

}  // namespace

// "done" true makes this the stream's final message, which is_stream_final recognises.
nb::dict stream_error_result(nb::handle request_id, nb::handle error_msg) {
    return pyutil::make_message({{"type", nb::str("streaming_function_result")},
                                 {"request_id", request_id},
                                 {"error", error_msg},
                                 {"done", Py_True}});
}

void record_stream(ConnectionManager &mgr, nb::handle workbook_id, nb::handle request_id) {
    // Cleared before filing, so an ended entry under a reused id cannot make stream_result_passes
    // drop the new stream's messages.
    remove_stream(mgr._ended_streams, workbook_id, request_id);
    nb::handle streams(workbook_streams(mgr._running_streams, workbook_id, true));
    // Key and value are the same object; end_running_streams reads the value as the id to answer
    // with.
    if (PyDict_SetItem(streams.ptr(), request_id.ptr(), request_id.ptr()) < 0)
        throw nb::python_error();
}

bool end_stream(ConnectionManager &mgr, nb::handle workbook_id, nb::handle request_id) {
    return remove_stream(mgr._running_streams, workbook_id, request_id);
}

bool stream_result_passes(ConnectionManager &mgr, nb::handle workbook_id, const nb::dict &message) {
    PyObject *request_id = pyutil::lookup(message, "request_id");
    // A message without a request id cannot match any ended stream, so it passes.
    if (!request_id)
        return true;
    nb::handle id(request_id);
    bool final = is_stream_final(message);
    // For example, with stream 7 ended by the broker, a non-final message for 7 is dropped and the
    // entry stays; its final message is dropped too and removes the entry.
    if (has_stream(workbook_streams(mgr._ended_streams, workbook_id, false), id)) {
        if (final)
            remove_stream(mgr._ended_streams, workbook_id, id);
        return false;
    }
    return true;
}

bool is_stream_final(const nb::dict &message) { return pyutil::truthy_field(message, "done"); }

void end_stream_unsent(nb::handle workbook_id, nb::handle request_id, nb::handle error) {
    std::string why = pyutil::str_of(error);
    nb::list endings;
    endings.append(stream_error_result(
        request_id, pyutil::make_str("The final message of the stream could not be sent: " + why)));
    log().warning("[BusinessLayer] The final message of stream " + pyutil::log_text(request_id) +
                  " of workbook " + pyutil::log_text(workbook_id) + " could not be sent to its add-in (" +
                  pyutil::log_text(why) + "); ending the stream with an error");
    bridge::spawn_eagerly(
        bridge::to_python(send_stream_endings(nb::borrow(workbook_id), endings), "send_stream_endings"));
}

void end_running_streams(nb::handle workbook_id, std::string_view what_happened) {
    try {
        ConnectionManager &mgr = manager();
        PyObject *found = workbook_streams(mgr._running_streams, workbook_id, false);
        if (!found)
            return;
        nb::dict running = nb::borrow<nb::dict>(found);
        // The workbook leaves the running table before any ending is built, so a second call for
        // the same workbook finds nothing and sends no second final message.
        pyutil::remove(mgr._running_streams, workbook_id);
        if (nb::len(running) == 0)
            return;
        // The kernel's connection may still deliver what it sent before it
        // went: that must not follow the error final message.
        bool kernel_still_registered =
            !mgr.get_connection(nb::str("kernel"), nb::borrow(workbook_id)).is_none();
        // For example, workbook "wb1" with "was terminated" gives "The kernel of workbook wb1 was
        // terminated before the stream ended".
        std::string why = "The kernel of workbook " + pyutil::str_of(workbook_id) + " " +
                          std::string(what_happened) + " before the stream ended";
        nb::str error_msg = pyutil::make_str(why);
        nb::list endings;
        for (auto [key, request_id] : running) {
            endings.append(stream_error_result(request_id, error_msg));
            if (kernel_still_registered) {
                // The key from the running map is reused, so the ended entry matches the ids the
                // kernel's later messages carry.
                nb::handle ended(workbook_streams(mgr._ended_streams, workbook_id, true));
                if (PyDict_SetItem(ended.ptr(), key.ptr(), request_id.ptr()) < 0)
                    throw nb::python_error();
            }
        }
        // The ended entries are all filed before the sending task is spawned; this function does
        // not wait for the sends.
        bridge::spawn_eagerly(bridge::to_python(
            send_stream_endings(nb::borrow(workbook_id), endings), "send_stream_endings"));
        log().warning("[BusinessLayer] Ended " + std::to_string(nb::len(endings)) +
                      " running stream(s) of workbook " + pyutil::log_text(workbook_id) +
                      " with an error: its kernel " + std::string(what_happened) +
                      " before the stream ended");
    } catch (nb::python_error &e) {
        // Only Exception subclasses are logged and swallowed; anything else still propagates to
        // the caller.
        if (!e.matches(PyExc_Exception))
            throw;
        log().log_exception(pyutil::ERROR,
                            "[BusinessLayer] Failed to end the running streams of workbook " +
                                pyutil::log_text(workbook_id) + ": " + pyutil::str_of(e.value()),
                            bridge::exception_object(e));
    }
}

void forget_ended_streams(ConnectionManager &mgr, nb::handle workbook_id) {
    // A workbook with no ended streams is left as it is.
    pyutil::remove_if_present(mgr._ended_streams, workbook_id);
}

}  // namespace quastor
