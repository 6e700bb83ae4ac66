// The add-in's liveness probe, the relays of its messages to the workbook's
// kernel and of the kernel's requests to the add-in, plus three forwarding
// operations the host may use.
#include <chrono>

#include "quastor/core/handler_support.hpp"
#include "quastor/ide/bindings.hpp"
#include "quastor/core/module_values.hpp"
#include "pyutil/args.hpp"
#include "pyutil/message.hpp"
#include "pyutil/text.hpp"
#include "quastor/core/connection_manager.hpp"

namespace quastor {

using bridge::Task;

namespace {

// Wall-clock time as fractional seconds since the Unix epoch, used as the pong's timestamp.
double seconds_since_epoch() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

// Answers the add-in's ping with a pong sent back to the sender's own add-in socket. Apart from
// the checks, the ping's contents are not used.
Task<> handle_ping_from_addin(nb::object client_id, nb::object message) {
    // Called for its checks only; the map it returns is not needed here.
    checked_message(client_id, message, "handle_ping_from_addin");
    nb::dict pong = pyutil::make_message(
        {{"type", nb::str("pong")}, {"timestamp", nb::float_(seconds_since_epoch())}});
    co_await manager().send_to_addin(client_id, pong);
}

// Relays the very message received to the kernel of the sender's workbook.
Task<> relay_to_kernel(nb::object client_id, nb::object message, const char *operation) {
    checked_message(client_id, message, operation);
    // The sender's client id is passed as the kernel's id, so the message goes to the kernel that
    // shares the sender's workbook id.
    co_await manager().send_message(nb::str("kernel"), client_id, message);
}

Task<> handle_execution_request(nb::object client_id, nb::object message) {
    // These wrappers differ only in the operation name passed to the checks.
    co_await relay_to_kernel(client_id, message, "handle_execution_request");
}

Task<> handle_excel_response(nb::object client_id, nb::object message) {
    co_await relay_to_kernel(client_id, message, "handle_excel_response");
}

Task<> handle_sys_response(nb::object client_id, nb::object message) {
    // The debug line is written only when the client id is exactly a str; relay_to_kernel still
    // runs its checks afterwards.
    if (log().enabled(pyutil::DEBUG) && PyUnicode_CheckExact(client_id.ptr()))
        log().debug("[Server] Routing sys_response from addin " + pyutil::log_text(client_id) +
                    " to kernel");
    co_await relay_to_kernel(client_id, message, "handle_sys_response");
}

// The kernel's requests of the add-in (sys_request), relayed as they are; the
// add-in answers with sys_response.
Task<> handle_kernel_to_addin(nb::object client_id, nb::object message) {
    checked_message(client_id, message, "handle_kernel_to_addin");
    // The sender's own id picks the add-in, so a kernel's request reaches the add-in of the same
    // workbook.
    co_await manager().send_to_addin(client_id, message);
}

Task<> handle_forward_to_kernel(nb::object client_id, nb::object message) {
    co_await relay_to_kernel(client_id, message, "handle_forward_to_kernel");
}

Task<> handle_forward_to_addin(nb::object client_id, nb::object message) {
    checked_message(client_id, message, "handle_forward_to_addin");
    // When the message has no "workbook_id" key, the target falls back to the sender's id.
    nb::object target = pyutil::field(nb::borrow<nb::dict>(message), "workbook_id", client_id);
    co_await manager().send_message(nb::str("addin"), target, message);
}

Task<> handle_broadcast_to_ide(nb::object client_id, nb::object message) {
    checked_message(client_id, message, "handle_broadcast_to_ide");
    // The message goes out to every IDE unchanged.
    co_await manager().broadcast(nb::str("ide"), message);
}

void bind_addin_relay_handlers(nb::module_ &m) {
    // Each handler is exposed under its own name; Python callers reach them only through these
    // names.
    bind_handlers(m, {{"handle_ping_from_addin", &handle_ping_from_addin},
                      {"handle_execution_request", &handle_execution_request},
                      {"handle_excel_response", &handle_excel_response},
                      {"handle_sys_response", &handle_sys_response},
                      {"handle_kernel_to_addin", &handle_kernel_to_addin},
                      {"handle_forward_to_kernel", &handle_forward_to_kernel},
                      {"handle_forward_to_addin", &handle_forward_to_addin},
                      {"handle_broadcast_to_ide", &handle_broadcast_to_ide}});
}

}  // namespace quastor
