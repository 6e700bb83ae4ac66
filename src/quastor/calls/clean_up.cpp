// What a kernel's going means for the calls and streams it had: every call it
// had not answered gets a failed result, every stream it ran ends with an
// error, and what its ended connection might still send for a stream the
// broker ended is forgotten.
#include <string>

#include "quastor/calls/bindings.hpp"
#include "quastor/calls/pending_calls.hpp"
#include "quastor/calls/running_streams.hpp"
#include "quastor/core/peer_events.hpp"

namespace quastor {

namespace {

void answer_for_gone_kernel(ConnectionManager &, nb::handle workbook_id,
                            std::string_view what_happened) {
    fail_pending_calls(workbook_id, std::string(what_happened) + " before answering the call");
    end_running_streams(workbook_id, what_happened);
}

}  // namespace

void register_call_clean_up() {
    on_kernel_gone(&answer_for_gone_kernel);
    // Nothing more comes from a kernel connection that ended.
    on_connection_end("kernel", &forget_ended_streams);
}

}  // namespace quastor
