// Pacing what the broker reads from a peer. Each received message is handled
// in a task of its own; a peer that writes faster than its messages can be
// handled (a kernel printing to an add-in that reads slowly) would otherwise
// make the broker hold an unbounded number of them. So a connection reads a
// new message only while fewer than MAX_MESSAGES_IN_FLIGHT of its messages
// are being handled: past that, its socket fills and the peer's own writes
// wait, which slows the producer down to the pace of its readers. A paused
// reading goes on once a quarter of the limit has ended, so that it reads in
// runs rather than one message per wake-up.
//
// Two kinds of message are read at the limit all the same, since handlers
// may be waiting on them: replies to the broker's own requests, and chunk
// pieces (a reply may come in pieces), one at a time past the limit. And a handler that waits on a send to its own peer stops counting
// while it waits: that peer may read only once its own writes have been
// read, and a pause held by such a handler would never end. Those waits are
// capped by the same limit, so that a peer that sends requests and never
// reads the answers cannot make the broker hold without bound either.
#pragma once

#include <cstddef>
#include <memory>

#include <nanobind/nanobind.h>

#include "bridge/task.hpp"

namespace quastor {

namespace nb = nanobind;

struct GateState;

// One message's hold on its connection's reading, from the start of its
// handling to end(). Tasks the handler starts carry the slot on (they copy
// its context), but it holds the reading only until the handler ends.
class HandlingSlot {
  public:
    HandlingSlot(std::shared_ptr<GateState> gate, PyObject *socket);
    ~HandlingSlot() { end(); }
    HandlingSlot(const HandlingSlot &) = delete;
    HandlingSlot &operator=(const HandlingSlot &) = delete;

    PyObject *socket() const { return socket_; }
    void end();
    void begin_own_peer_wait();
    void end_own_peer_wait();

  private:
    std::shared_ptr<GateState> gate_;
    PyObject *socket_;  // compared only: the handler's own peer
    bool active_ = true;
    bool own_peer_wait_ = false;
};

// The reading side of one connection.
class ReadGate {
  public:
    ReadGate();
    // True when the next message may be handled at once: fewer than the
    // limit plus `allowance` of the connection's messages are being handled.
    bool may_read(std::size_t allowance = 0) const;
    // Waits until that is so.
    bridge::Task<> wait_for_turn(std::size_t allowance = 0);
    // The slot of a message that is starting to be handled.
    std::shared_ptr<HandlingSlot> open_slot(nb::handle socket);

  private:
    std::shared_ptr<GateState> state_;
};

// Makes `slot` the current handler's slot while `coroutine` starts: the task
// it becomes carries it, so that its sends can tell whether they wait on the
// handler's own peer.
nb::object start_with_slot(const std::shared_ptr<HandlingSlot> &slot, nb::handle coroutine);

// While alive, the current handler (if any) waits on a send to `socket`: when
// that is its own peer, it stops counting towards that peer's reading limit.
class OwnPeerWait {
  public:
    explicit OwnPeerWait(nb::handle socket);
    ~OwnPeerWait();
    OwnPeerWait(const OwnPeerWait &) = delete;
    OwnPeerWait &operator=(const OwnPeerWait &) = delete;

  private:
    std::shared_ptr<HandlingSlot> slot_;
};

// Sets MAX_MESSAGES_IN_FLIGHT as a module value.
void publish_read_limit(nb::handle module);

}  // namespace quastor
