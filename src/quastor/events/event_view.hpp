// The event manager's view of a workbook, as the IDE shows it.
#pragma once

#include <nanobind/nanobind.h>

#include "bridge/task.hpp"

namespace quastor {

namespace nb = nanobind;
class ConnectionManager;

// `_merge_tree_with_events`: the view model of one object tree, a list
// holding the root's view node, or empty for an empty tree. Malformed parts
// are left out with a warning; levels below MAX_OBJECT_TREE_DEPTH are cut.
nb::list _merge_tree_with_events(ConnectionManager &mgr, nb::object tree, nb::object definitions,
                                 nb::object registry, nb::object is_com);

// `_push_event_manager_state`: "event_manager_state" for the workbook, on
// `websocket` or to every IDE; a failed send is logged.
bridge::Task<> _push_event_manager_state(ConnectionManager &mgr, nb::object workbook_id,
                                         nb::object websocket = nb::none());

}  // namespace quastor
