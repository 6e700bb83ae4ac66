/*
 * Keeps per-client-type registries for connect work names, connection-end, disconnect and leave
 * steps, plus a list of kernel-gone steps. Each registration is appended to a vector in call
 * order. The run functions scan these vectors and call every entry whose type matches, so a type
 * registered twice runs both.
 */
#include "quastor/core/peer_events.hpp"

#include <utility>
#include <vector>

namespace quastor {

namespace {

// Pairs keep registration order and allow several steps per type, which a map would not.
template <typename Step> using StepsByType = std::vector<std::pair<std::string, Step>>;

// Filled by the set-up, then only read; they live as long as the process.
StepsByType<const char *> &connect_names() {
    // Allocated and never deleted, so no static destructor removes a registry before a late caller
    // reads it.
    static auto *names = new StepsByType<const char *>();
    return *names;
}
StepsByType<PeerStep> &connection_end_steps() {
    static auto *steps = new StepsByType<PeerStep>();
    return *steps;
}
StepsByType<PeerStep> &disconnect_steps() {
    static auto *steps = new StepsByType<PeerStep>();
    return *steps;
}
StepsByType<LeaveWork> &leave_work() {
    static auto *work = new StepsByType<LeaveWork>();
    return *work;
}
std::vector<KernelGoneStep> &kernel_gone_steps() {
    static auto *steps = new std::vector<KernelGoneStep>();
    return *steps;
}

void run_peer_steps(const StepsByType<PeerStep> &steps, ConnectionManager &mgr,
                    std::string_view client_type, nb::handle client_id) {
    for (const auto &[type, step] : steps)
        if (type == client_type)
            step(mgr, client_id);
}

}  // namespace

void on_connect(std::string_view client_type, const char *module_attribute) {
    connect_names().emplace_back(std::string(client_type), module_attribute);
}

// The first registration for a type wins; later ones for that type are never returned.
const char *connect_work_name(std::string_view client_type) {
    for (const auto &[type, name] : connect_names())
        if (type == client_type)
            return name;
    return nullptr;
}

void on_connection_end(std::string_view client_type, PeerStep step) {
    connection_end_steps().emplace_back(std::string(client_type), step);
}

void run_connection_end_steps(ConnectionManager &mgr, std::string_view client_type,
                              nb::handle client_id) {
    run_peer_steps(connection_end_steps(), mgr, client_type, client_id);
}

void on_disconnect(std::string_view client_type, PeerStep step) {
    disconnect_steps().emplace_back(std::string(client_type), step);
}

void run_disconnect_steps(ConnectionManager &mgr, std::string_view client_type,
                          nb::handle client_id) {
    run_peer_steps(disconnect_steps(), mgr, client_type, client_id);
}

void on_leave(std::string_view client_type, LeaveWork work) {
    leave_work().emplace_back(std::string(client_type), work);
}

// client_type is taken by value because the coroutine suspends and must not keep a view into the
// caller's string.
bridge::Task<> run_leave_work(std::string client_type, nb::object client_id, bool greeted) {
    std::vector<LeaveWork> mine;
    for (const auto &[type, work] : leave_work())
        if (type == client_type)
            mine.push_back(work);
    // Each piece of work is awaited before the next one starts, in registration order.
    for (LeaveWork work : mine)
        co_await work(client_id, greeted);
}

void on_kernel_gone(KernelGoneStep step) { kernel_gone_steps().push_back(step); }

// Every step runs, in registration order; an exception from one skips the steps after it.
void kernel_gone(ConnectionManager &mgr, nb::handle workbook_id, std::string_view what_happened) {
    for (KernelGoneStep step : kernel_gone_steps())
        step(mgr, workbook_id, what_happened);
}

}  // namespace quastor
