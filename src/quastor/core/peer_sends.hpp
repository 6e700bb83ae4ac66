// Sends to the peers: in order, paced by the reader, bounded for a peer that
// stops reading.
//
// Every message to a peer goes through here and is written to its socket in
// the order it was issued, whichever task issues it: each peer has one queue
// and at most one writer. A message that finds the queue empty is written at
// once (the normal case, which costs no task); one issued behind others is
// turned into its JSON text at once, so that what goes out is the message as
// it was when issued, and written by the peer's writer in turn. A caller
// that stops waiting (it was cancelled) does not take its message back: the
// messages after it were issued after it.
//
// A peer that reads slowly is not dropped: senders that wait for their
// message (send) wait on the peer's pace, and the broker reads their
// producer's messages only as fast as it can handle them (read_pacing.hpp).
// A peer is dropped when it stops reading:
//   - no write to it has completed for SEND_TIMEOUT seconds while messages
//     to it wait (progress, not the age of one message in a deep queue), or
//   - the messages posted to it without anybody waiting for them (post: the
//     broadcasts to IDEs) and still queued come to more than
//     MAX_PENDING_BYTES bytes of JSON text: those are not paced by anyone.
// Dropping a peer is one warning line: its queued messages are failed (their
// waiting callers get the host's WebSocketDisconnect with code 1008, as for a
// peer that has left), its writer and its receiving are cancelled, and its
// socket is closed with code 1008 and a short reason, so that the endpoint's
// clean-up runs as for any disconnect.
//
// The limits are module values, read and checked each time a message is
// issued: a value that is neither a number nor None fails the send before the
// message goes anywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>

#include <nanobind/nanobind.h>

#include "bridge/task.hpp"

namespace quastor {

namespace nb = nanobind;
using bridge::Task;
class ConnectionManager;

// True when `error` is the host's WebSocketDisconnect: the peer has left (or
// was dropped).
bool is_disconnect(nb::handle error);

class PeerSends {
  public:
    explicit PeerSends(ConnectionManager &owner) : owner_(owner) {}

    // Sends `message` to `socket` after every message issued to it before,
    // and returns once it is written; raises what the write raises.
    Task<> send(nb::object socket, nb::object message);
    // Issues that send now: None when it was written at once (a failure at
    // once is raised here), else a future that ends as the write does.
    nb::object begin(nb::handle socket, nb::handle message);
    // Issues the send without waiting for it: a failure at issue (a limit
    // that is no number, a message that is not JSON) is raised, a failure of
    // the write itself is only logged at debug level, as nobody waits on it.
    void post(nb::handle socket, nb::handle message);
    // Reads the limits; TypeError for a value that is neither a number nor None.
    static void check_limits();

    // The endpoint serving `socket` from its registration to its end. While
    // it is watched, a dropped peer stays marked as dropped, and `receiver`
    // (the endpoint's receiving task, once there is one) is cancelled when the
    // peer is dropped. forget() gives the task closing a dropped peer's socket
    // (None for a peer not dropped): the endpoint awaits it before it returns,
    // since the host ends the connection once its endpoint has returned.
    void watch(nb::handle socket, nb::object receiver);
    nb::object forget(nb::handle socket);
    bool is_dropped(nb::handle socket) const;

    // Sets SEND_TIMEOUT and MAX_PENDING_BYTES as module values.
    static void publish_limits(nb::handle module);

  private:
    struct Limits;
    struct Entry {
        nb::object message;
        nb::object text;          // its JSON text, for a message queued behind others
        nb::object done;          // the future of a caller that waits, if any
        std::size_t posted_bytes = 0;  // counted against MAX_PENDING_BYTES
        bool issuing = false;     // being written while it is issued (see issue_first)
    };
    struct Peer {
        std::uint64_t id = 0;
        nb::object socket;     // held, so that its address keys no other socket meanwhile
        nb::object receiver;   // the endpoint's receiving task
        nb::object writer;     // the task writing the queue, while it has to wait
        nb::object timer;      // the scheduled progress check
        nb::object owner_ref;  // keeps the manager alive while messages wait
        nb::object closing;    // the close of a dropped peer's socket
        std::deque<Entry> queue;  // the front one is being written
        std::size_t posted_bytes = 0;
        double last_progress = 0;  // when a write last completed (or the waiting began)
        bool watched = false;
        bool dropped = false;
        const char *close_reason = "";
        nb::object gone_code;  // set once a write found the peer gone
    };

    nb::object issue(nb::handle socket, nb::handle message, bool waited_for);
    nb::object issue_first(Peer &peer, bool waited_for, const Limits &limits);
    static void log_unsent_post(nb::handle error);
    static Task<> write_queue(PeerSends *sends, PyObject *key, std::uint64_t peer_id);
    void start_writer(Peer &peer, const Limits &limits);
    void settle(Entry &entry, nb::handle error);
    void fail_queued(Peer &peer, nb::handle code, nb::handle reason);
    Peer &peer_of(nb::handle socket);
    Peer *find(PyObject *key, std::uint64_t peer_id);
    void check_progress(PyObject *key, std::uint64_t peer_id);
    void arm_timer(Peer &peer, double delay);
    void drop(Peer &peer, const std::string &why, const char *close_reason);
    void release_if_idle(PyObject *key);
    nb::object refusal(const Peer &peer) const;
    std::string peer_name(nb::handle socket) const;

    ConnectionManager &owner_;
    std::unordered_map<PyObject *, Peer> peers_;
    std::uint64_t next_id_ = 0;
    nb::object immediate_error_;  // what the write of an entry being issued raised
};

}  // namespace quastor
