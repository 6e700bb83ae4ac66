// The streams the broker has started in the workbooks' kernels and not seen
// end yet. Every stream started through the broker ends with exactly one final
// message ("done": true) at the add-in: the kernel's own, or, when the kernel
// leaves first (disconnects, is terminated, or is killed and restarted), an
// error one that says why.
//
// ConnectionManager::_running_streams: workbook id -> request id -> the
// request id as the add-in sent it. A stream is filed before its
// "execute_streaming_function" goes to the kernel (so that no answer can come
// before its record), and leaves the record by the kernel's final message
// (once that is handed to the add-in's connection, so that a kernel leaving
// meanwhile cannot lose it), by the add-in's cancel, or by the kernel leaving.
//
// ConnectionManager::_ended_streams: workbook id -> request id -> request id,
// the streams that the broker ended itself while their kernel's connection
// was still open (terminated, or killed and restarted). What that connection
// still sends for them is dropped, so that the add-in gets no second final
// message; the entries go when a kernel connection of the workbook ends.
#pragma once

#include <string_view>

#include <nanobind/nanobind.h>

namespace quastor {

namespace nb = nanobind;
class ConnectionManager;

// The add-in's error final message of a stream: "streaming_function_result"
// with "request_id", "error" and "done" true.
nb::dict stream_error_result(nb::handle request_id, nb::handle error_msg);

// Files a stream as running; `request_id` must be usable as a key (see
// usable_request_id). A stream the broker ended before under the same id is
// forgotten: the id now names the new stream.
void record_stream(ConnectionManager &mgr, nb::handle workbook_id, nb::handle request_id);

// Takes a stream out of the record; true when it was running.
bool end_stream(ConnectionManager &mgr, nb::handle workbook_id, nb::handle request_id);

// For a kernel's "streaming_function_result": false when the message belongs
// to a stream the broker has already ended itself: it must not reach the
// add-in. (A final message of such a stream forgets it.) The record of a
// running stream is left to the caller: it ends once the final message has
// been handed to the add-in's connection, or could not be.
bool stream_result_passes(ConnectionManager &mgr, nb::handle workbook_id, const nb::dict &message);

// True for a stream's final message ("done" set).
bool is_stream_final(const nb::dict &message);

// When a stream's final message could not be handed to the add-in's
// connection (`error` says why; the add-in is still there): ends the stream
// with the broker's error final message "The final message of the stream
// could not be sent: <error>", sent in a task of its own, and a warning.
void end_stream_unsent(nb::handle workbook_id, nb::handle request_id, nb::handle error);

// Ends every running stream of the workbook with the add-in's error final
// message "The kernel of workbook <id> " + `what_happened` + " before the
// stream ended", sent in a task of its own. While the workbook's kernel is
// still registered, its later messages for these streams are dropped. A
// plain call; logs and swallows its own failures, so that the caller's
// clean-up goes on.
void end_running_streams(nb::handle workbook_id, std::string_view what_happened);

// At the end of a kernel connection of the workbook: nothing more can come
// from it for the streams the broker ended.
void forget_ended_streams(ConnectionManager &mgr, nb::handle workbook_id);

}  // namespace quastor
