// The workbook list and the information of one workbook, as the IDE receives
// them when it or a workbook connects.
#include "quastor/ide/workbook_info.hpp"

#include "quastor/events/event_view.hpp"
#include "quastor/ide/ide_pushes.hpp"
#include "quastor/modules/published_functions.hpp"

#include "bridge/coroutine_object.hpp"
#include "quastor/ide/bindings.hpp"
#include "quastor/core/module_values.hpp"
#include "pyutil/args.hpp"
#include "pyutil/message.hpp"
#include "pyutil/values.hpp"
#include "quastor/core/connection_manager.hpp"

namespace quastor {

namespace {

nb::dict workbook_list_entry(ConnectionManager &mgr, nb::handle workbook_id) {
    return pyutil::make_message(
        {{"id", workbook_id},
         {"name", pyutil::lookup_or(mgr.client_names, workbook_id, nb::str("Untitled"))},
         {"modules", pyutil::lookup_or(mgr.workbook_modules, workbook_id, nb::dict())}});
}

// The workbook list, built outside the coroutine (GCC 12 mishandles braced
// temporaries inside coroutine bodies).
nb::dict workbook_list_message(ConnectionManager &mgr) {
    nb::list workbooks;
    for (nb::handle workbook_id : connected_workbook_ids(mgr))
        workbooks.append(workbook_list_entry(mgr, workbook_id));
    return pyutil::make_message({{"type", nb::str("workbook_list")}, {"workbooks", workbooks}});
}

}  // namespace

nb::list connected_workbook_ids(ConnectionManager &mgr) {
    PyObject *addins = pyutil::lookup(mgr.active_connections, "addin");
    if (!addins || !PyDict_Check(addins))
        return nb::list();
    return nb::steal<nb::list>(PyDict_Keys(addins));
}

Task<> send_workbook_list_to_ide(nb::object websocket) {
    ConnectionManager &mgr = manager();
    nb::dict message = workbook_list_message(mgr);
    if (!websocket.is_none())
        co_await mgr.peer_sends.send(websocket, message);
    else
        co_await mgr.broadcast(nb::str("ide"), message);
}

Task<> send_workbook_info_to_ide(nb::object workbook_id, nb::object websocket) {
    pyutil::arg_str(workbook_id, "send_workbook_info_to_ide", "workbook_id");
    ConnectionManager &mgr = manager();
    // Each push has finished sending before the next starts, so every IDE
    // receives the four messages in this order, "workbook_connected" last.
    co_await _push_event_manager_state(mgr, workbook_id, websocket);
    nb::object stored = nb::none();
    co_await _push_published_functions_state(mgr, workbook_id, stored, websocket);
    co_await _push_packages_and_python_paths(mgr, workbook_id, stored, stored, stored, websocket);
    co_await _push_modules(mgr, workbook_id, stored, websocket);
}

void bind_workbook_info(nb::module_ &m) {
    m.def("send_workbook_list_to_ide",
          bridge::coroutine_function(&send_workbook_list_to_ide, "send_workbook_list_to_ide"),
          pyutil::param("websocket") = nb::none());
    m.def("send_workbook_info_to_ide",
          bridge::coroutine_function(&send_workbook_info_to_ide, "send_workbook_info_to_ide"),
          pyutil::param("workbook_id"), pyutil::param("websocket") = nb::none());
}

}  // namespace quastor
