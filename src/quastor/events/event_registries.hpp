// Each workbook's event state: its object trees and event definitions (the
// add-in's and, for COM, the kernel's), the handler registries, and the pushes
// of the event configuration. These operations are the only writers of
// ConnectionManager::workbook_tree, event_definitions, registered_handlers and
// their win32_ counterparts.
#pragma once

#include <nanobind/nanobind.h>

#include "bridge/task.hpp"

namespace quastor {

namespace nb = nanobind;
class ConnectionManager;

// `handle_workbook_structure_update` / `handle_event_definitions_update`:
// store a new object tree / new event definitions from the add-in and start a
// push of the view to every IDE (held until done; failure logged).
void store_workbook_structure(ConnectionManager &mgr, nb::object workbook_id, nb::object tree);
void store_event_definitions(ConnectionManager &mgr, nb::object workbook_id, nb::object definitions);

// The kernel's COM object tree and COM event definitions of the workbook.
void store_com_tree(ConnectionManager &mgr, nb::handle workbook_id, nb::handle tree);
void store_com_definitions(ConnectionManager &mgr, nb::handle workbook_id, nb::handle definitions);

// When the workbook's kernel disconnects: its COM tree and definitions go.
void forget_com_tree_and_definitions(ConnectionManager &mgr, nb::handle workbook_id);

// `handle_register_handler` / `handle_unregister_handler`: ask the add-in to
// (un)register, then update the registry (COM when is_com), push the COM
// registrations to the kernel (COM only) and the view to every IDE. Result:
// the reply's "success", or False when the add-in is not connected or does
// not answer in time.
bridge::Task<nb::object> register_event_handler(ConnectionManager &mgr, nb::object workbook_id,
                                                nb::object object_type, nb::object object_id,
                                                nb::object event_name, nb::object module_name,
                                                nb::object function_name,
                                                nb::object is_com = nb::bool_(false));
bridge::Task<nb::object> unregister_event_handler(ConnectionManager &mgr, nb::object workbook_id,
                                                  nb::object object_id, nb::object event_name,
                                                  nb::object is_com = nb::bool_(false));

// `_push_events_config_to_addin`: "save_event_config_request" to the add-in
// (or on `websocket`); failures logged.
bridge::Task<> _push_events_config_to_addin(ConnectionManager &mgr, nb::object workbook_id,
                                            nb::object events_config = nb::none(),
                                            nb::object save = nb::bool_(true),
                                            nb::object websocket = nb::none());

// `_push_com_events_config_to_kernel`: "com_event_config_update" to the
// kernel (or on `websocket`); failures logged.
bridge::Task<> _push_com_events_config_to_kernel(ConnectionManager &mgr, nb::object workbook_id,
                                                 nb::object com_events_config = nb::none(),
                                                 nb::object websocket = nb::none());

// `request_events_info_from_addin`: the add-in's event registrations, COM
// registrations, definitions and tree; None (and a warning) when the add-in
// is missing or silent.
bridge::Task<nb::object> request_events_info_from_addin(ConnectionManager &mgr,
                                                        nb::object workbook_id);

// Files the add-in's answer (None: no answer) as the workbook's definitions,
// tree and registries; values of the wrong kind are left out with a warning.
void file_addin_events(ConnectionManager &mgr, nb::handle workbook_id, nb::object reply);

}  // namespace quastor
