// What a peer's leaving means for its workbook's kernel, registered as leave
// work: an add-in that leaves takes its kernel with it; a kernel that leaves
// can answer nothing more, and its add-in is told.
#include "bridge/task.hpp"
#include "quastor/core/connection_manager.hpp"
#include "quastor/core/module_values.hpp"
#include "quastor/core/peer_events.hpp"
#include "quastor/kernels/bindings.hpp"
#include "quastor/kernels/kernel_processes.hpp"

namespace quastor {

namespace {

bridge::Task<> end_kernel_of_leaving_addin(nb::object workbook_id, bool) {
    terminate_kernel(manager(), workbook_id);
    co_return;
}

// Built outside the coroutine: GCC 12 mishandles braced temporaries there.
nb::dict kernel_disconnected_notice(nb::handle workbook_id) {
    nb::dict notice;
    notice["type"] = "kernel_disconnected";
    notice["workbook_id"] = workbook_id;
    return notice;
}

// The notice is posted: the kernel's connection ends without waiting on its
// add-in's pace, and an add-in that has left (or leaves before reading it)
// needs no notice.
bridge::Task<> announce_kernel_left(nb::object workbook_id, bool) {
    ConnectionManager &mgr = manager();
    kernel_gone(mgr, workbook_id, "disconnected");
    nb::dict notice = kernel_disconnected_notice(workbook_id);
    nb::object addin = mgr.get_connection(nb::str("addin"), workbook_id);
    if (addin.is_none())
        co_return;
    try {
        mgr.peer_sends.post(addin, notice);
    } catch (nb::python_error &e) {
        if (!is_disconnect(e.value()))
            throw;
    }
    co_return;
}

}  // namespace

void register_kernel_departures() {
    on_leave("addin", &end_kernel_of_leaving_addin);
    on_leave("kernel", &announce_kernel_left);
}

}  // namespace quastor
