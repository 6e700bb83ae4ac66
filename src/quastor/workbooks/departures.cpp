// An add-in that leaves takes its workbook out of every IDE's list.
#include "bridge/task.hpp"
#include "quastor/core/connection_manager.hpp"
#include "quastor/core/module_values.hpp"
#include "quastor/core/peer_events.hpp"
#include "quastor/workbooks/bindings.hpp"

namespace quastor {

namespace {

// Built outside the coroutine: GCC 12 mishandles braced temporaries there.
nb::dict workbook_disconnected_notice(nb::handle workbook_id) {
    nb::dict notice;
    notice["type"] = "workbook_disconnected";
    notice["workbook_id"] = workbook_id;
    return notice;
}

// Only an add-in that was greeted can have been shown to the IDEs.
bridge::Task<> announce_workbook_left(nb::object workbook_id, bool greeted) {
    if (!greeted)
        co_return;
    nb::dict notice = workbook_disconnected_notice(workbook_id);
    co_await manager().broadcast(nb::str("ide"), notice);
}

}  // namespace

void register_workbook_departures() { on_leave("addin", &announce_workbook_left); }

}  // namespace quastor
