// Bounded sends to the peers. The host's send to a peer whose socket buffers
// are full waits until the peer reads; a peer that stops reading would then
// hold every sender, and every message sent to it, for ever. So every send on
// a peer's socket goes through here:
//   - a send that finishes at once (the normal case) costs no bookkeeping;
//   - a send that has to wait is watched, and its peer is dropped when more
//     than MAX_PENDING_SENDS of its sends are waiting, or when a send to it
//     has waited SEND_TIMEOUT seconds (one timer per peer with waiting sends).
// Dropping a peer cancels its waiting sends (their callers get the host's
// WebSocketDisconnect with code 1008, as for a peer that has left), closes its
// socket with code 1008 and a short reason, logs a warning naming the peer,
// and ends its endpoint's receiving, so that the endpoint's clean-up runs as
// for any disconnect. Sends start at once, in the order of the calls, so the
// messages to one peer keep their order.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>

#include <nanobind/nanobind.h>

#include "bridge/task.hpp"

namespace quastor {

namespace nb = nanobind;
using bridge::Task;
class ConnectionManager;

class PeerSends {
  public:
    explicit PeerSends(ConnectionManager &owner) : owner_(owner) {}

    // Sends `message` on `socket` with its JSON send; raises what that raises.
    Task<> send(nb::object socket, nb::object message);
    // Starts that send: None when it finished at once (a failure at once is
    // raised here), else the Task of the waiting send, which ends as it does.
    nb::object start(nb::handle socket, nb::handle message);

    // The endpoint serving `socket` from its registration to its end. While
    // it is watched, a dropped peer stays marked as dropped, and `receiver`
    // (the endpoint's receiving task, once there is one) is cancelled when the
    // peer is dropped. forget() gives the task closing a dropped peer's socket
    // (None for a peer not dropped): the endpoint awaits it before it returns,
    // since the host ends the connection once its endpoint has returned.
    void watch(nb::handle socket, nb::object receiver);
    nb::object forget(nb::handle socket);
    bool is_dropped(nb::handle socket) const;
    // What a send cancelled by its peer's drop raises: WebSocketDisconnect
    // with code 1008 and the drop's reason; None when the peer is not dropped.
    nb::object dropped_error(nb::handle socket) const;

    // Sets SEND_TIMEOUT and MAX_PENDING_SENDS as module values.
    static void publish_limits(nb::handle module);

  private:
    struct Waiting {
        double started;    // seconds, steady clock
        nb::object task;
    };
    struct Peer {
        std::uint64_t id = 0;
        nb::object socket;     // held, so that its address keys no other socket meanwhile
        nb::object receiver;   // the endpoint's receiving task
        nb::object timer;      // the scheduled check of the oldest waiting send
        nb::object owner_ref;  // keeps the manager alive while sends wait
        nb::object closing;    // the close of a dropped peer's socket
        std::map<std::uint64_t, Waiting> waiting;  // keyed by start order
        bool watched = false;
        bool dropped = false;
        const char *close_reason = "";
    };

    Peer &peer_of(nb::handle socket);
    Peer *find(PyObject *key, std::uint64_t peer_id);
    void track(nb::handle socket, nb::object task);
    void finished(PyObject *key, std::uint64_t peer_id, std::uint64_t send_id);
    void check_oldest(PyObject *key, std::uint64_t peer_id);
    void arm_timer(Peer &peer, double delay);
    void drop(Peer &peer, const std::string &why, const char *close_reason);
    void release_if_idle(PyObject *key);
    std::string peer_name(nb::handle socket) const;

    ConnectionManager &owner_;
    std::unordered_map<PyObject *, Peer> peers_;
    std::uint64_t next_id_ = 0;
};

}  // namespace quastor
