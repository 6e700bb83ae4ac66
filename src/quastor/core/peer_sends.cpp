#include "quastor/core/peer_sends.hpp"

#include <chrono>
#include <cstdio>
#include <optional>

#include "bridge/coroutine_object.hpp"
#include "bridge/eager_start.hpp"
#include "bridge/python_errors.hpp"
#include "pyutil/asyncio.hpp"
#include "pyutil/text.hpp"
#include "quastor/core/connection_manager.hpp"
#include "quastor/core/module_values.hpp"
#include "quastor/core/read_pacing.hpp"

namespace quastor {

namespace {

// Seconds without a completed write, while messages to a peer wait, before
// the peer is dropped.
constexpr const char *kTimeoutName = "SEND_TIMEOUT";
constexpr double kDefaultTimeout = 30.0;
// Bytes of JSON text of the messages posted to one peer and not written yet.
// Only posts count: a sender that waits for its message is paced by the
// reading of its own connection. 64 MiB is the cut-off message servers
// commonly apply to a slow consumer: far more than a reading IDE falls
// behind, little enough that a stuck one cannot exhaust the broker.
constexpr const char *kMaxBytesName = "MAX_PENDING_BYTES";
constexpr double kDefaultMaxBytes = 64.0 * 1024 * 1024;

// The close code of a dropped peer: policy violation.
constexpr int kDropCloseCode = 1008;

double now_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::string seconds_text(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", seconds);
    return text;
}

nb::object disconnect_error(nb::handle code, nb::handle reason) {
    return module_value("WebSocketDisconnect")(nb::arg("code") = code, nb::arg("reason") = reason);
}

// Asks the host to close a dropped peer's socket. The close waits on the same
// full buffers as the sends did, so it is given SEND_TIMEOUT too; the peer is
// dropped whether or not it completes.
Task<> close_dropped(nb::object socket, std::string reason) {
    try {
        nb::object closing = socket.attr("close")(nb::arg("code") = kDropCloseCode,
                                                  nb::arg("reason") = nb::str(reason.c_str()));
        std::optional<double> timeout = module_limit(kTimeoutName, kDefaultTimeout);
        if (timeout)
            closing = pyutil::aio::wait_for(closing, *timeout);
        co_await bridge::await_py(closing);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception))
            throw;
        if (log().enabled(pyutil::DEBUG))
            log().debug("[BusinessLayer] Closing a dropped peer's connection did not complete: " +
                        std::string(Py_TYPE(e.value().ptr())->tp_name) + " " +
                        pyutil::log_text(e.value()));
    }
}

// Runs a loop callback's work; a failure is logged, never raised into the loop.
template <typename F> void logged(const char *what, F &&work) {
    try {
        work();
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception))
            throw;
        log().log_exception(pyutil::ERROR,
                            std::string("[BusinessLayer] Failed to ") + what + ": " +
                                pyutil::log_text(e.value()),
                            bridge::exception_object(e));
    }
}

}  // namespace

bool is_disconnect(nb::handle error) {
    return PyErr_GivenExceptionMatches(error.ptr(), module_value("WebSocketDisconnect").ptr());
}

namespace {

// The write of one queued message: its JSON text when it has one and the
// socket takes text, else the socket's JSON send.
nb::object start_write(nb::handle socket, const nb::object &message, const nb::object &text) {
    if (text.is_valid() && nb::hasattr(socket, "send_text"))
        return socket.attr("send_text")(text);
    return socket.attr("send_json")(message);
}

}  // namespace

// The limits in force, read when a message is issued.
struct PeerSends::Limits {
    std::optional<double> timeout;
    std::optional<double> max_bytes;

    static Limits read() {
        return {module_limit(kTimeoutName, kDefaultTimeout), module_limit(kMaxBytesName, kDefaultMaxBytes)};
    }
};

void PeerSends::publish_limits(nb::handle m) {
    nb::module_ mod = nb::borrow<nb::module_>(m);
    mod.attr(kTimeoutName) = kDefaultTimeout;
    mod.attr(kMaxBytesName) = (long long) kDefaultMaxBytes;
}

void PeerSends::check_limits() { Limits::read(); }

Task<> PeerSends::send(nb::object socket, nb::object message) {
    nb::object waiting = issue(socket, message, true);
    if (waiting.is_none())
        co_return;
    // A handler waiting on its own peer must not hold that peer's reading.
    OwnPeerWait own_peer(socket);
    co_await bridge::await_py(waiting);
}

nb::object PeerSends::begin(nb::handle socket, nb::handle message) { return issue(socket, message, true); }

void PeerSends::post(nb::handle socket, nb::handle message) { issue(socket, message, false); }

nb::object PeerSends::issue(nb::handle socket, nb::handle message, bool waited_for) {
    Limits limits = Limits::read();
    Peer &peer = peer_of(socket);
    if (peer.dropped || peer.gone_code.is_valid())
        bridge::raise_object(refusal(peer));

    Entry entry;
    entry.message = nb::borrow(message);
    if (peer.queue.empty()) {
        // Nothing before it: written at once, on this stack, in the normal
        // case; a caller that waits needs a future only if the write waits.
        entry.issuing = true;
        peer.queue.push_back(std::move(entry));
        peer.last_progress = now_seconds();
        return issue_first(peer, waited_for, limits);
    }

    // Fixed now: the message may change before its turn comes.
    entry.text = pyutil::json_dumps_compact(message);
    if (waited_for)
        entry.done = pyutil::aio::get_event_loop().attr("create_future")();
    else
        entry.posted_bytes = pyutil::utf8_size(entry.text);
    nb::object done = entry.done.is_valid() ? entry.done : nb::none();
    peer.posted_bytes += entry.posted_bytes;
    peer.queue.push_back(std::move(entry));
    if (!peer.timer.is_valid() && limits.timeout)
        arm_timer(peer, *limits.timeout);
    if (limits.max_bytes && (double) peer.posted_bytes > *limits.max_bytes)
        drop(peer,
             std::to_string(peer.posted_bytes) + " bytes of messages are waiting for it (" + kMaxBytesName + " " +
                 pyutil::log_text(module_value(kMaxBytesName)) + ")",
             "Too many messages waiting");
    return done;
}

nb::object PeerSends::issue_first(Peer &peer, bool waited_for, const Limits &limits) {
    PyObject *key = peer.socket.ptr();
    std::uint64_t peer_id = peer.id;
    immediate_error_ = nb::object();
    start_writer(peer, limits);
    Peer *still = find(key, peer_id);
    if (still && !still->queue.empty() && still->queue.front().issuing) {
        // Its write waits: from now on the writer settles it.
        Entry &front = still->queue.front();
        front.issuing = false;
        if (!waited_for)
            return nb::none();
        front.done = pyutil::aio::get_event_loop().attr("create_future")();
        return front.done;
    }
    nb::object error = std::move(immediate_error_);
    if (error.is_valid()) {
        if (waited_for)
            bridge::raise_object(error);
        log_unsent_post(error);
    }
    return nb::none();
}

void PeerSends::start_writer(Peer &peer, const Limits &limits) {
    PyObject *key = peer.socket.ptr();
    std::uint64_t peer_id = peer.id;
    nb::object writer = bridge::start_task_eagerly(bridge::to_python(write_queue(this, key, peer_id), "write_queue"));
    if (writer.is_none())
        return;  // everything was written at once
    Peer *still = find(key, peer_id);
    if (!still)
        return;
    still->writer = std::move(writer);
    if (!still->owner_ref.is_valid())
        still->owner_ref = nb::find(&owner_);
    if (!still->timer.is_valid() && limits.timeout)
        arm_timer(*still, *limits.timeout);
}

Task<> PeerSends::write_queue(PeerSends *sends, PyObject *key, std::uint64_t peer_id) {
    for (;;) {
        Peer *peer = sends->find(key, peer_id);
        if (!peer)
            co_return;
        if (peer->queue.empty()) {
            peer->writer = nb::object();
            sends->release_if_idle(key);
            co_return;
        }
        nb::object error;
        try {
            nb::object socket = peer->socket;
            Entry &front = peer->queue.front();
            nb::object writing = start_write(socket, front.message, front.text);
            co_await bridge::await_py(writing);
        } catch (nb::python_error &e) {
            // A drop cancels the writer: its messages are failed by the drop.
            if (e.matches(pyutil::aio::cancelled_error()) || !e.matches(PyExc_Exception))
                throw;
            error = bridge::exception_object(e);
        }
        peer = sends->find(key, peer_id);
        if (!peer || peer->queue.empty())
            co_return;
        Entry written = std::move(peer->queue.front());
        peer->queue.pop_front();
        peer->posted_bytes -= written.posted_bytes;
        peer->last_progress = now_seconds();
        sends->settle(written, error);
        // A peer that has left takes no more messages: the rest fail as
        // this one did, without a write each.
        if (error.is_valid() && is_disconnect(error)) {
            peer->gone_code = nb::getattr(error, "code", nb::int_(1000));
            sends->fail_queued(*peer, peer->gone_code, nb::str(""));
        }
    }
}

void PeerSends::settle(Entry &entry, nb::handle error) {
    if (entry.issuing) {
        // Written (or failed) while it was being issued: its issuer takes the outcome.
        immediate_error_ = nb::borrow(error);
        return;
    }
    if (entry.done.is_valid()) {
        if (nb::cast<bool>(entry.done.attr("done")()))
            return;  // its caller stopped waiting
        if (error.is_valid())
            entry.done.attr("set_exception")(error);
        else
            entry.done.attr("set_result")(nb::none());
        return;
    }
    if (error.is_valid())
        log_unsent_post(error);
}

void PeerSends::log_unsent_post(nb::handle error) {
    if (log().enabled(pyutil::DEBUG))
        log().debug("[BusinessLayer] A message posted to a peer was not sent: " +
                    std::string(Py_TYPE(error.ptr())->tp_name) + " " + pyutil::log_text(error));
}

void PeerSends::fail_queued(Peer &peer, nb::handle code, nb::handle reason) {
    std::deque<Entry> failed;
    failed.swap(peer.queue);
    peer.posted_bytes = 0;
    for (Entry &entry : failed)
        if (entry.done.is_valid() && !nb::cast<bool>(entry.done.attr("done")()))
            entry.done.attr("set_exception")(disconnect_error(code, reason));
}

nb::object PeerSends::refusal(const Peer &peer) const {
    if (peer.dropped)
        return disconnect_error(nb::int_(kDropCloseCode), nb::str(peer.close_reason));
    return disconnect_error(peer.gone_code, nb::str(""));
}

void PeerSends::watch(nb::handle socket, nb::object receiver) {
    Peer &peer = peer_of(socket);
    peer.watched = true;
    peer.receiver = std::move(receiver);
    if (peer.dropped && peer.receiver.is_valid() && !peer.receiver.is_none())
        peer.receiver.attr("cancel")();
}

nb::object PeerSends::forget(nb::handle socket) {
    auto it = peers_.find(socket.ptr());
    if (it == peers_.end())
        return nb::none();
    nb::object closing = it->second.closing.is_valid() ? it->second.closing : nb::none();
    it->second.watched = false;
    it->second.receiver = nb::object();
    release_if_idle(socket.ptr());
    return closing;
}

bool PeerSends::is_dropped(nb::handle socket) const {
    auto it = peers_.find(socket.ptr());
    return it != peers_.end() && it->second.dropped;
}

PeerSends::Peer &PeerSends::peer_of(nb::handle socket) {
    auto [it, created] = peers_.try_emplace(socket.ptr());
    if (created) {
        it->second.id = ++next_id_;
        it->second.socket = nb::borrow(socket);
    }
    return it->second;
}

PeerSends::Peer *PeerSends::find(PyObject *key, std::uint64_t peer_id) {
    auto it = peers_.find(key);
    return it != peers_.end() && it->second.id == peer_id ? &it->second : nullptr;
}

void PeerSends::check_progress(PyObject *key, std::uint64_t peer_id) {
    Peer *peer = find(key, peer_id);
    if (!peer)
        return;
    peer->timer = nb::object();  // this check is the one that was scheduled
    if (peer->queue.empty() || peer->dropped)
        return;
    std::optional<double> timeout = module_limit(kTimeoutName, kDefaultTimeout);
    if (!timeout)
        return;
    double stalled = now_seconds() - peer->last_progress;
    if (stalled >= *timeout)
        drop(*peer, "no send to it has completed for " + seconds_text(stalled) + " (" + kTimeoutName + " " +
                        seconds_text(*timeout) + ")",
             "Messages not read in time");
    else
        arm_timer(*peer, *timeout - stalled);
}

void PeerSends::arm_timer(Peer &peer, double delay) {
    PyObject *key = peer.socket.ptr();
    std::uint64_t peer_id = peer.id;
    nb::object check = nb::cpp_function([this, key, peer_id]() {
        logged("check the progress of a peer's sends", [&] { check_progress(key, peer_id); });
    });
    peer.timer = pyutil::aio::get_event_loop().attr("call_later")(delay, check);
}

void PeerSends::drop(Peer &peer, const std::string &why, const char *close_reason) {
    peer.dropped = true;
    peer.close_reason = close_reason;
    log().warning("[BusinessLayer] Dropping " + peer_name(peer.socket) + ": " + why +
                  "; closing its connection");
    if (peer.timer.is_valid()) {
        peer.timer.attr("cancel")();
        peer.timer = nb::object();
    }
    fail_queued(peer, nb::int_(kDropCloseCode), nb::str(close_reason));
    if (peer.writer.is_valid()) {
        peer.writer.attr("cancel")();
        peer.writer = nb::object();
    }
    if (peer.receiver.is_valid() && !peer.receiver.is_none())
        peer.receiver.attr("cancel")();
    peer.closing = pyutil::aio::spawn(bridge::to_python(close_dropped(peer.socket, close_reason), "close"));
}

void PeerSends::release_if_idle(PyObject *key) {
    auto it = peers_.find(key);
    if (it == peers_.end() || !it->second.queue.empty() || it->second.writer.is_valid())
        return;
    Peer &peer = it->second;
    nb::object owner_ref = std::move(peer.owner_ref);  // released after this record's last use
    if (peer.timer.is_valid()) {
        peer.timer.attr("cancel")();
        peer.timer = nb::object();
    }
    if (!peer.watched)
        peers_.erase(it);
}

std::string PeerSends::peer_name(nb::handle socket) const {
    for (auto [client_type, connections] : owner_.active_connections) {
        if (!PyDict_Check(connections.ptr()))
            continue;
        for (auto [client_id, registered] : nb::borrow<nb::dict>(connections))
            if (registered.ptr() == socket.ptr())
                return pyutil::str_of(client_type) + "/" + pyutil::str_of(client_id);
    }
    return "a peer that is not registered";
}

}  // namespace quastor
