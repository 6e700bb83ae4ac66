// The module-level pushes of workbook state to the IDE: the workbook list and
// everything the IDE shows of one workbook, built on the manager's pushes.
#pragma once

#include <nanobind/nanobind.h>

#include "bridge/task.hpp"

namespace quastor {

namespace nb = nanobind;
class ConnectionManager;

// The ids of the workbooks whose add-in is connected, in registration order:
// a copy, so the caller may await while it walks them.
nb::list connected_workbook_ids(ConnectionManager &mgr);

// "workbook_list": every workbook whose add-in is connected, with its display
// name and cached modules, on `websocket` or to every IDE when it is None. A
// failed send on the one socket raises to the caller.
bridge::Task<> send_workbook_list_to_ide(nb::object websocket);

// Everything the IDE shows of one workbook, in this order: the event-manager
// view, the published functions, the packages and search paths, and last its
// modules ("workbook_connected"); on `websocket` or to every IDE.
bridge::Task<> send_workbook_info_to_ide(nb::object workbook_id, nb::object websocket);

}  // namespace quastor
