// What the features do when a peer connects or leaves, registered by each
// feature at the module's set-up, so that the endpoint and the registry name
// no feature. Steps of one kind run in the order of their registration, which
// module.cpp fixes. The registry is process-wide: the set-up runs once per
// process and fills it once.
#pragma once

#include <string>
#include <string_view>

#include <nanobind/nanobind.h>

#include "bridge/task.hpp"

namespace quastor {

namespace nb = nanobind;
class ConnectionManager;

// Connect-time work: the name of the module attribute that holds the client
// type's work, read at each connection (so that a host or a test may replace
// it, or set it to None for none).
void on_connect(std::string_view client_type, const char *module_attribute);
const char *connect_work_name(std::string_view client_type);  // nullptr when none

// A plain step for one peer: its client id (for an add-in or a kernel, the
// workbook id).
using PeerStep = void (*)(ConnectionManager &mgr, nb::handle client_id);

// At the end of every connection of the client type, also of one that a
// newer connection under the same pair has replaced.
void on_connection_end(std::string_view client_type, PeerStep step);
void run_connection_end_steps(ConnectionManager &mgr, std::string_view client_type,
                              nb::handle client_id);

// Inside ConnectionManager::disconnect, after the registry forgot the peer.
void on_disconnect(std::string_view client_type, PeerStep step);
void run_disconnect_steps(ConnectionManager &mgr, std::string_view client_type,
                          nb::handle client_id);

// After the disconnect of a peer that no newer connection replaced. `greeted`
// tells whether the peer got the broker's first message before it left. An
// exception stops the rest of the work and reaches the endpoint's caller.
using LeaveWork = bridge::Task<> (*)(nb::object client_id, bool greeted);
void on_leave(std::string_view client_type, LeaveWork work);
bridge::Task<> run_leave_work(std::string client_type, nb::object client_id, bool greeted);

// A workbook's kernel can no longer answer: it disconnected ("disconnected"),
// was terminated ("was terminated") or was killed and restarted ("was killed
// and restarted"). The kernels feature and the endpoint's kernel leave work
// announce it; the features whose state depends on that kernel register here.
using KernelGoneStep = void (*)(ConnectionManager &mgr, nb::handle workbook_id,
                                std::string_view what_happened);
void on_kernel_gone(KernelGoneStep step);
void kernel_gone(ConnectionManager &mgr, nb::handle workbook_id, std::string_view what_happened);

}  // namespace quastor
