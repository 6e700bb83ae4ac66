#include "quastor/core/peer_sends.hpp"

#include <chrono>
#include <cstdio>

#include "bridge/coroutine_object.hpp"
#include "bridge/python_errors.hpp"
#include "quastor/core/module_values.hpp"
#include "pyutil/asyncio.hpp"
#include "pyutil/text.hpp"
#include "quastor/core/connection_manager.hpp"

namespace quastor {

namespace {

// --- Limits: module values read each time a send has to wait; None lifts one.

// Seconds a send to a peer may wait before the peer is dropped.
constexpr const char *kTimeoutName = "SEND_TIMEOUT";
constexpr double kDefaultTimeout = 30.0;
// Sends to one peer that may wait at once; one more drops the peer. Sends
// wait only while the peer's socket buffers are full, so this is reached by a
// peer that has stopped reading, not by a burst to a peer that reads: a
// recalculation of 10,000 calls or 10,000 pushes to a reading IDE leaves far
// fewer waiting. Each waiting send holds its message and its JSON text, so
// this also bounds what a stuck peer holds: about this many messages.
constexpr const char *kMaxWaitingName = "MAX_PENDING_SENDS";
constexpr double kDefaultMaxWaiting = 1000;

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

// One JSON send on a socket. When it is cancelled because its peer was
// dropped, it fails the way a send to a peer that has left does.
Task<> json_send(PeerSends *sends, nb::object socket, nb::object message) {
    nb::object dropped;
    try {
        co_await bridge::await_py(socket.attr("send_json")(message));
    } catch (nb::python_error &e) {
        if (!e.matches(pyutil::aio::cancelled_error()))
            throw;
        dropped = sends->dropped_error(socket);
        if (dropped.is_none())
            throw;
    }
    if (dropped.is_valid())
        bridge::raise_object(dropped);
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

void PeerSends::publish_limits(nb::handle m) {
    nb::module_ mod = nb::borrow<nb::module_>(m);
    mod.attr(kTimeoutName) = kDefaultTimeout;
    mod.attr(kMaxWaitingName) = (long long) kDefaultMaxWaiting;
}

Task<> PeerSends::send(nb::object socket, nb::object message) {
    nb::object waiting = start(socket, message);
    if (!waiting.is_none())
        co_await bridge::await_py(waiting);
}

nb::object PeerSends::start(nb::handle socket, nb::handle message) {
    nb::object sending =
        bridge::to_python(json_send(this, nb::borrow(socket), nb::borrow(message)), "send_json");
    nb::object error;
    if (bridge::run_until_suspended(sending, error)) {
        if (error.is_valid())
            bridge::raise_object(error);
        return nb::none();
    }
    nb::object task = pyutil::aio::create_task(sending);
    track(socket, task);
    return task;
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

nb::object PeerSends::dropped_error(nb::handle socket) const {
    auto it = peers_.find(socket.ptr());
    if (it == peers_.end() || !it->second.dropped)
        return nb::none();
    return module_value("WebSocketDisconnect")(nb::arg("code") = kDropCloseCode,
                                               nb::arg("reason") = it->second.close_reason);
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

void PeerSends::track(nb::handle socket, nb::object task) {
    Peer &peer = peer_of(socket);
    std::uint64_t send_id = ++next_id_;
    peer.waiting.emplace(send_id, Waiting{now_seconds(), task});
    if (!peer.owner_ref.is_valid())
        peer.owner_ref = nb::find(&owner_);
    PyObject *key = socket.ptr();
    std::uint64_t peer_id = peer.id;
    task.attr("add_done_callback")(nb::cpp_function([this, key, peer_id, send_id](nb::handle) {
        logged("end a waiting send", [&] { finished(key, peer_id, send_id); });
    }));
    if (peer.dropped) {
        task.attr("cancel")();  // ends as the dropped peer's other sends did
        return;
    }

    std::optional<double> most = module_limit(kMaxWaitingName, kDefaultMaxWaiting);
    if (most && (double) peer.waiting.size() > *most) {
        drop(peer, std::to_string(peer.waiting.size()) + " sends to it are waiting (" +
                       kMaxWaitingName + " " + pyutil::log_text(module_value(kMaxWaitingName)) + ")",
             "Too many messages waiting");
        return;
    }
    if (!peer.timer.is_valid()) {
        std::optional<double> timeout = module_limit(kTimeoutName, kDefaultTimeout);
        if (timeout)
            arm_timer(peer, *timeout);
    }
}

void PeerSends::finished(PyObject *key, std::uint64_t peer_id, std::uint64_t send_id) {
    Peer *peer = find(key, peer_id);
    if (!peer)
        return;
    peer->waiting.erase(send_id);
    release_if_idle(key);
}

void PeerSends::check_oldest(PyObject *key, std::uint64_t peer_id) {
    Peer *peer = find(key, peer_id);
    if (!peer)
        return;
    peer->timer = nb::object();  // this check is the one that was scheduled
    if (peer->waiting.empty() || peer->dropped)
        return;
    std::optional<double> timeout = module_limit(kTimeoutName, kDefaultTimeout);
    if (!timeout)
        return;
    double waited = now_seconds() - peer->waiting.begin()->second.started;
    if (waited >= *timeout)
        drop(*peer, "a send to it has waited " + seconds_text(waited) + " (" + kTimeoutName + " " +
                        seconds_text(*timeout) + ")",
             "Messages not read in time");
    else
        arm_timer(*peer, *timeout - waited);
}

void PeerSends::arm_timer(Peer &peer, double delay) {
    PyObject *key = peer.socket.ptr();
    std::uint64_t peer_id = peer.id;
    nb::object check = nb::cpp_function([this, key, peer_id]() {
        logged("check a peer's waiting sends", [&] { check_oldest(key, peer_id); });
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
    // Cancelling schedules the tasks' wake-ups; nothing here runs meanwhile,
    // so the map of waiting sends stays as it is while it is walked.
    for (auto &[send_id, waiting] : peer.waiting)
        waiting.task.attr("cancel")();
    if (peer.receiver.is_valid() && !peer.receiver.is_none())
        peer.receiver.attr("cancel")();
    peer.closing = pyutil::aio::spawn(bridge::to_python(close_dropped(peer.socket, close_reason), "close"));
}

void PeerSends::release_if_idle(PyObject *key) {
    auto it = peers_.find(key);
    if (it == peers_.end() || !it->second.waiting.empty())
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
