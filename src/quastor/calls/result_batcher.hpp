// Collects function results per workbook and sends them to the workbook's
// add-in after a short coalescing delay, so that results arriving close
// together travel in one WebSocket message.
#pragma once

#include <nanobind/nanobind.h>

#include "bridge/task.hpp"

namespace quastor {

namespace nb = nanobind;
using bridge::Task;
class ConnectionManager;

class ResultBatcher {
  public:
    // Seconds from the first queued result of a workbook to the flush of its
    // queue; the class attribute COALESCE_DELAY, read through the instance at
    // each flush so that it can be changed at run time.
    static constexpr double kDefaultCoalesceDelay = 0.005;

    explicit ResultBatcher(nb::object manager);

    nb::object _manager;      // sends the batches; owns this batcher (any object, None too)
    nb::dict _pending;        // workbook id -> queued messages, in queuing order
    nb::dict _flush_tasks;    // workbook id -> the one scheduled delayed flush

    // The event-loop lock guarding the two maps. Made at construction when
    // that needs no event loop, else at first use on the loop (on Python 3.9
    // a new asyncio.Lock binds the current event loop).
    nb::object lock();
    void set_lock(nb::object lock) { lock_ = std::move(lock); }

    // Queues a result; returns once it is queued, without waiting for the send.
    Task<> add_result(nb::object workbook_id, nb::object message);
    Task<> _flush_after_delay(nb::object workbook_id);
    // Takes the workbook's queue out and sends it: one result as it is,
    // several as one "batch_results". When that message cannot be encoded,
    // the results go one by one and each one that cannot be encoded is
    // answered with a failed result instead. A send that fails on the
    // connection is logged with the number of results lost, then raised.
    Task<> _flush_workbook(nb::object workbook_id);
    Task<> flush_all();

    // Cyclic garbage collection: the batcher and its manager refer to each
    // other, and the queued messages and flush tasks may refer back to
    // either. traverse() visits every Python object the batcher holds;
    // clear() drops the manager and the lock (the two maps are dicts, which
    // the collector clears itself when they are garbage too).
    int traverse(visitproc visit, void *arg) const;
    void clear();

  private:
    nb::object lock_;
    double coalesce_delay();
    Task<> send_to_addin(nb::object workbook_id, nb::object message);
    // None when sent, else the exception of the failed send.
    Task<nb::object> send_or_failure(nb::object workbook_id, nb::object message);
    Task<> send_one_by_one(nb::object workbook_id, nb::object queue);
};

// Queues a function result with the manager's batcher. The result handlers
// call this; it goes straight to the C++ batcher, or through `add_result` when
// `_result_batcher` has been replaced by another object.
Task<> queue_function_result(ConnectionManager &manager, nb::object workbook_id, nb::object message);

// Adds the ResultBatcher class to the module and has every manager made after
// it create its batcher with make_result_batcher.
void bind_result_batcher(nb::module_ &m);

// ResultBatcher(manager), made by the manager's constructor.
nb::object make_result_batcher(nb::handle manager);

}  // namespace quastor
