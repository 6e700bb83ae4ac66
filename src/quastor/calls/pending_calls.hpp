// Spreadsheet function calls waiting for their kernel's answer, and their
// results on the way back to the add-in.
//
// A call is pending from the moment it is sent to the workbook's kernel until
// its answer arrives (ConnectionManager::_pending_function_executions: request
// id -> workbook id). Every call is answered exactly once: by the kernel's
// result, or, when its kernel cannot answer any more (not connected, gone,
// terminated, killed), by a failed result that says why. Both go to the add-in
// through the result batcher.
#pragma once

#include <string_view>

#include <nanobind/nanobind.h>

#include "bridge/task.hpp"

namespace quastor {

namespace nb = nanobind;
class ConnectionManager;

// True when `request_id` can key a pending call: true by Python truth (a
// falsy id would never match its answer) and hashable.
bool usable_request_id(nb::handle request_id);

// Files a call as pending under `request_id` (which must be usable, see
// above) for the workbook whose kernel it was sent to. This file is the
// table's only writer.
void record_pending_call(ConnectionManager &mgr, nb::handle request_id, nb::handle workbook_id);

// Takes the call pending under `request_id` out of the table and returns its
// workbook id; an invalid object when none is pending (also for an id that
// cannot key one).
nb::object take_pending_call(ConnectionManager &mgr, nb::handle request_id);

// Takes the call out only while it is still filed for `workbook_id`; true when
// taken (false when someone else answered it meanwhile).
bool take_pending_call_of(ConnectionManager &mgr, nb::handle request_id, nb::handle workbook_id);

// The failed "function_execution_result" of a call that its kernel cannot
// answer: status "error", error {"type": "KernelUnavailable", "message": why}.
nb::dict kernel_unavailable_result(nb::handle request_id, std::string_view why);

// Queues a result with the manager's result batcher, which sends it to the
// workbook's add-in after its coalescing delay.
bridge::Task<> queue_call_result(ConnectionManager &mgr, nb::object workbook_id, nb::object result);

// The same as a plain call, for callers that cannot await: the queueing runs
// at once (it does not wait for anything), or else in a task of its own.
void queue_call_result_now(ConnectionManager &mgr, nb::handle workbook_id, nb::handle result);

// Answers every call pending for the workbook with a failed result saying
// "The kernel of workbook <id> " + `what_happened`, and removes them. For the
// moments a kernel stops being able to answer: it disconnected, was
// terminated, or was killed and restarted. A plain call; logs and swallows
// its own failures, so that the caller's clean-up goes on.
void fail_pending_calls(nb::handle workbook_id, std::string_view what_happened);

}  // namespace quastor
