// Requests the broker sends to a peer and the matching of their replies.
#include "quastor/core/connection_manager.hpp"

#include "bridge/python_errors.hpp"
#include "quastor/core/handler_support.hpp"
#include "quastor/core/module_values.hpp"
#include "pyutil/args.hpp"
#include "pyutil/asyncio.hpp"
#include "pyutil/text.hpp"
#include "pyutil/values.hpp"
#include "quastor/core/request_ids.hpp"
#include "quastor/core/bindings.hpp"

namespace quastor {

using pyutil::arg_dict;
using pyutil::arg_str;

namespace {

// Gives the message's "type" as log text, or "None" when the key is absent, so log lines never
// fail on a message without a type.
std::string type_text(const nb::dict &message) {
    PyObject *type = pyutil::lookup(message, "type");
    return type ? pyutil::log_text(type) : std::string("None");
}

// Runs as a request's clean-up, which must not fail: errors are dropped.
void remove_if_same(const nb::dict &table, nb::handle id, nb::handle expected) {
    try {
        PyObject *current = pyutil::lookup(table, id);
        // `expected` is matched either as the stored value itself (the future in
        // _pending_requests) or as the first item of the (future, client_type, client_id) tuple in
        // pending_request_peers.
        if (current && (current == expected.ptr() ||
                        (PyTuple_Check(current) && PyTuple_GET_ITEM(current, 0) == expected.ptr())))
            pyutil::remove(table, id);
    } catch (nb::python_error &) {
    }
}

// The entry under `id` is removed when the request ends, however it ends,
// unless a newer request reused the id meanwhile: that one's entry stays.
struct PendingEntry {
    ConnectionManager &mgr;
    nb::object id;
    nb::object future;
    // The entry is a local of the coroutine, so this runs when its frame ends: on the reply, a
    // send failure, the timeout, or cancellation alike.
    ~PendingEntry() {
        remove_if_same(mgr._pending_requests, id, future);
        remove_if_same(mgr.pending_request_peers, id, future);
    }
};

}  // namespace

Task<nb::object> ConnectionManager::send_and_wait_response(nb::object client_type,
                                                           nb::object client_id,
                                                           nb::object message,
                                                           nb::object timeout) {
    arg_str(client_type, "send_and_wait_response", "client_type");
    arg_str(client_id, "send_and_wait_response", "client_id");
    nb::dict msg = arg_dict(message, "send_and_wait_response", "message");
    double seconds = pyutil::arg_float(timeout, "send_and_wait_response", "timeout");

    // A message that already carries an id keeps it; it is written under both spellings so the
    // peer may answer under either.
    nb::object id = outgoing_request_id(msg);
    msg["request_id"] = id;
    msg["requestId"] = id;

    // The future is registered before anything is sent, so a reply that arrives while the send is
    // still waiting on the peer's pace already finds it.
    nb::object future = pyutil::aio::get_event_loop().attr("create_future")();
    _pending_requests[id] = future;
    pending_request_peers[id] = nb::make_tuple(future, client_type, client_id);
    PendingEntry entry{*this, id, future};

    // When the peer is not connected, the registration above is undone by the entry's destructor
    // as this raises.
    nb::object socket = get_connection(client_type, client_id);
    if (socket.is_none())
        bridge::raise(PyExc_ConnectionError, pyutil::str_of(client_type) + " " +
                                                 pyutil::str_of(client_id) + " not connected");
    co_await peer_sends.send(socket, msg);
    if (log().enabled(pyutil::DEBUG))
        log().debug("Sent message to " + pyutil::str_of(client_type) + " " +
                    pyutil::log_text(client_id) + ": " + type_text(msg));

    bool timed_out = false;
    nb::object reply;
    try {
        // On timeout, wait_for cancels the future, so a late reply finds it done and
        // handle_response returns false for it.
        reply = co_await bridge::await_py(pyutil::aio::wait_for(future, seconds));
    } catch (nb::python_error &e) {
        if (!e.matches(pyutil::aio::timeout_error()))
            throw;
        timed_out = true;
    }
    // The asyncio timeout is turned into the built-in TimeoutError naming the peer, after an error
    // line.
    if (timed_out) {
        log().error("Timeout waiting for response to " + type_text(msg) + " from " +
                    pyutil::str_of(client_type) + " " + pyutil::log_text(client_id));
        bridge::raise(PyExc_TimeoutError, "Timeout waiting for response from " +
                                              pyutil::str_of(client_type) + " " +
                                              pyutil::str_of(client_id));
    }
    co_return reply;
}

bool ConnectionManager::handle_response(nb::object message) {
    nb::dict msg = arg_dict(message, "handle_response", "message");
    nb::object id = incoming_request_id(msg);
    if (id.is_none())
        return false;
    // Returns false for a message with no id, an id nobody waits on, or a future already done (a
    // second reply with the same id, or one after a timeout); true only when it set the result.
    PyObject *future = pyutil::lookup(_pending_requests, id);
    if (!future)
        return false;
    nb::handle fut(future);
    if (nb::cast<bool>(fut.attr("done")()))
        return false;
    fut.attr("set_result")(msg);
    if (log().enabled(pyutil::DEBUG))
        log().debug("Completed pending request: " + pyutil::log_text(id));
    return true;
}

// Offers a reply to the pending requests. A reply completes a request only
// when it comes from the peer the request was sent to.
bool offer_reply(ConnectionManager &mgr, nb::handle client_type, nb::handle client_id,
                 nb::object message) {
    // Anything but an exact dict skips the peer check and goes to handle_response, whose argument
    // check handles it.
    if (!PyDict_CheckExact(message.ptr()))
        return mgr.handle_response(message);
    nb::object id = incoming_request_id(nb::borrow<nb::dict>(message));
    if (id.is_none())
        return false;
    PyObject *future = pyutil::lookup(mgr._pending_requests, id);
    if (!future)
        return false;
    PyObject *peer = pyutil::lookup(mgr.pending_request_peers, id);
    // The sender is checked only when the peer record belongs to this same future. A request sent
    // to ("addin", "wb1") and answered under its id by ("kernel", "wb1") returns false and leaves
    // the request waiting.
    if (peer && PyTuple_GET_ITEM(peer, 0) == future) {
        nb::handle expected_type(PyTuple_GET_ITEM(peer, 1)), expected_id(PyTuple_GET_ITEM(peer, 2));
        if (!expected_type.equal(client_type) || !expected_id.equal(client_id))
            return false;
    }
    return mgr.handle_response(std::move(message));
}

bool answers_pending_request(ConnectionManager &mgr, nb::handle client_type, nb::handle client_id,
                             const nb::dict &message) {
    nb::object id = incoming_request_id(message);
    if (id.is_none())
        return false;
    // Unlike offer_reply, this only reports: nothing is completed.
    PyObject *future = pyutil::lookup_hashable(mgr._pending_requests, id);
    if (!future || nb::cast<bool>(nb::handle(future).attr("done")()))
        return false;
    PyObject *peer = pyutil::lookup_hashable(mgr.pending_request_peers, id);
    // With no peer record for this future, any sender counts as answering.
    if (!peer || !PyTuple_Check(peer) || PyTuple_GET_ITEM(peer, 0) != future)
        return true;
    return nb::handle(PyTuple_GET_ITEM(peer, 1)).equal(client_type) &&
           nb::handle(PyTuple_GET_ITEM(peer, 2)).equal(client_id);
}

// The add-in's replies to the broker's requests: their effect is the matching
// above, which the dispatcher runs before any handler; the handler itself has
// nothing left to do.
Task<> handle_response_message(nb::object, nb::object) { co_return; }

void bind_reply_handlers(nb::module_ &m) {
    bind_handlers(m, {{"handle_response_message", &handle_response_message}});
}

}  // namespace quastor
