// The manager's pushes of workbook state to the IDE. Each builds one message
// and sends it on `websocket`, or to every IDE when that is None. The message
// is built first (a stored value of the wrong kind raises TypeError); a failed
// send is logged and never raised.
#pragma once

#include <nanobind/nanobind.h>

#include "bridge/task.hpp"

namespace quastor {

namespace nb = nanobind;
class ConnectionManager;

// `_push_modules`: "workbook_connected"; `modules` None or empty: the
// workbook's cached modules.
bridge::Task<> _push_modules(ConnectionManager &mgr, nb::object workbook_id,
                             nb::object modules = nb::none(), nb::object websocket = nb::none());

// `_push_packages_and_python_paths`: "workbook_packages_update"; each value
// None or empty: the workbook's stored one.
bridge::Task<> _push_packages_and_python_paths(ConnectionManager &mgr, nb::object workbook_id,
                                               nb::object packages = nb::none(),
                                               nb::object python_paths = nb::none(),
                                               nb::object package_errors = nb::none(),
                                               nb::object websocket = nb::none());

// `_push_object_clear`: "object_registry_update" with the action "clear_all".
bridge::Task<> _push_object_clear(ConnectionManager &mgr, nb::object workbook_id,
                                  nb::object websocket = nb::none());

// `_push_message_to_ide_console`: "log_to_console", with "color" only when a
// non-empty colour is given.
bridge::Task<> _push_message_to_ide_console(ConnectionManager &mgr, nb::object message,
                                            nb::object color = nb::none(),
                                            nb::object websocket = nb::none());

}  // namespace quastor
