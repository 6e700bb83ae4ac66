// The workbook stores behind the event manager (object tree, event
// definitions and handler registries, once for add-in events and once for COM
// events), the registration of handlers through the add-in, and the pushes of
// the registrations to the add-in (to be saved in the workbook) and of the COM
// registrations to the kernel.
#include "quastor/events/event_registries.hpp"

#include "bridge/coroutine_object.hpp"
#include "quastor/core/connection_manager.hpp"
#include "quastor/events/bindings.hpp"
#include "quastor/events/event_view.hpp"
#include "quastor/core/request_ids.hpp"
#include "quastor/core/module_values.hpp"
#include "quastor/core/peer_events.hpp"
#include "pyutil/args.hpp"
#include "pyutil/asyncio.hpp"
#include "pyutil/message.hpp"
#include "pyutil/text.hpp"
#include "pyutil/values.hpp"
#include "quastor/core/addin_requests.hpp"
#include "quastor/events/events.hpp"

namespace quastor {

using pyutil::arg_str;
using pyutil::log_text;
using pyutil::make_message;

// Returns the stored map itself, so changes made through it reach the table; when there is none,
// or the stored value is not a map, it returns a new map that is not stored, in the latter case
// after a warning naming `what`.
nb::dict stored_workbook_map(const nb::dict &table, nb::handle workbook_id, const char *what) {
    PyObject *stored = pyutil::lookup(table, workbook_id);
    if (!stored)
        return nb::dict();
    if (!PyDict_Check(stored)) {
        log().warning(std::string("Ignored the stored ") + what + " of workbook " +
                      log_text(workbook_id) + ": not a map");
        return nb::dict();
    }
    return nb::borrow<nb::dict>(stored);
}

namespace {

// The failures of a request to the add-in that registration reports as a
// plain false: no reply in time, or no add-in connected.
bool is_request_failure(nb::python_error &e) {
    // Any other Python error propagates out of the registration.
    return e.matches(PyExc_TimeoutError) || e.matches(PyExc_ConnectionError);
}

// The reply's "success", false when absent.
nb::object success_of(nb::handle reply) {
    // A reply that is not a map counts as a refusal; otherwise "success" is returned as sent, not
    // converted to a bool.
    if (!PyDict_Check(reply.ptr()))
        return nb::bool_(false);
    return pyutil::field(nb::borrow<nb::dict>(reply), "success", Py_False);
}

// The workbook's map in a registry, created when the registry has none. A
// stored value that is not a map cannot hold registrations and is replaced.
nb::dict workbook_registry(nb::dict &registry, nb::handle workbook_id) {
    PyObject *stored = pyutil::lookup(registry, workbook_id);
    if (stored && PyDict_Check(stored))
        return nb::borrow<nb::dict>(stored);
    if (stored)
        log().warning("Replaced the stored handler registrations of workbook " +
                      log_text(workbook_id) + ": not a map");
    // The new map is stored before it is returned, so entries written through it land in the
    // registry.
    nb::dict created;
    registry[workbook_id] = created;
    return created;
}

// Sends a handler request to the workbook's add-in and returns its reply, or
// an invalid object when the request failed (no reply in time, no add-in
// connected), which is logged as "Error <action> handler: <reason>".
Task<nb::object> ask_addin_about_handler(ConnectionManager *mgr, nb::object workbook_id,
                                         nb::dict request, const char *action) {
    nb::object reply;
    std::string failure;
    try {
        // The timeout is read anew at each request.
        reply = co_await mgr->send_and_wait_response(nb::str("addin"), workbook_id, request,
                                                     nb::float_(addin_request_timeout()));
    } catch (nb::python_error &e) {
        if (!is_request_failure(e))
            throw;
        failure = log_text(e.value());
    }
    // An invalid reply at this point can only mean a caught timeout or connection failure; the
    // reason is logged and the caller gets no reply.
    if (!reply.is_valid())
        log().warning(std::string("Error ") + action + " handler: " + failure);
    co_return reply;
}

// Tells the peers about a changed registration: the kernel its COM
// configuration when a COM handler changed, the IDEs the event manager's view.
Task<> push_handler_change(ConnectionManager *mgr, nb::object workbook_id, bool com) {
    // The kernel's configuration is sent before the IDEs' view is pushed.
    if (com)
        co_await _push_com_events_config_to_kernel(*mgr, workbook_id);
    co_await _push_event_manager_state(*mgr, workbook_id);
}

// Runs the view push that a store update schedules. Nobody awaits it, so its
// failure is logged here instead of vanishing with the task.
Task<> push_view_after_update(ConnectionManager *mgr, nb::object workbook_id) {
    nb::object error;
    try {
        co_await _push_event_manager_state(*mgr, workbook_id);
    } catch (nb::python_error &e) {
        // Only Exception subclasses are logged; others, such as asyncio's CancelledError, still
        // propagate.
        if (!e.matches(PyExc_Exception))
            throw;
        error = nb::borrow(e.value());
    }
    if (error.is_valid())
        log().log_exception(pyutil::ERROR,
                            "Error pushing event manager state: " + log_text(error), error);
}

void schedule_view_push(ConnectionManager *mgr, const nb::object &workbook_id) {
    // Refuse before making the coroutine, so none is left unawaited.
    pyutil::aio::module().attr("get_running_loop")();
    // The spawned task is not awaited, and push_view_after_update logs its own failures.
    pyutil::aio::spawn(bridge::to_python(push_view_after_update(mgr, workbook_id),
                                         "_push_event_manager_state"));
}

enum class Receiver { addin, kernel };

// Sends a configuration message on the given socket, or to the workbook's
// add-in or kernel when there is none; a failure is logged, never raised.
// The receiver is an enum rather than a sending closure: GCC 12 releases the
// captures of a closure passed as a coroutine parameter twice.
Task<> send_configuration(ConnectionManager *mgr, Receiver receiver, nb::object workbook_id,
                          nb::object websocket, nb::dict message) {
    // A websocket other than None takes precedence: the message goes on it whatever the receiver,
    // and the receiver then only picks the log text.
    bool on_socket = !websocket.is_none();
    std::string failure;
    bool failed = false;
    try {
        if (on_socket)
            co_await mgr->peer_sends.send(websocket, message);
        else if (receiver == Receiver::addin)
            co_await mgr->send_to_addin(workbook_id, message);
        else
            co_await mgr->send_to_kernel(workbook_id, message);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception))
            throw;
        failure = log_text(e.value());
        failed = true;
    }
    // A send failure is logged as an error and the coroutine ends normally, so the caller's awaits
    // continue.
    if (failed) {
        log().error("Error pushing events configuration: " + failure);
        co_return;
    }
    // The debug texts are not built when debug logging is off.
    if (!log().enabled(pyutil::DEBUG))
        co_return;
    std::string workbook = log_text(workbook_id);
    if (receiver == Receiver::addin)
        log().debug(on_socket ? "Pushed events configuration to IDE websocket for: " + workbook
                              : "Pushed events configuration to IDE for: " + workbook);
    else
        log().debug(on_socket
                        ? "Pushed COM events configuration to Kernell websocket for: " + workbook
                        : "Pushed COM events configuration to Kernel for: " + workbook);
}

}  // namespace

// Both arguments are checked before the store is touched, so a bad id or a tree that is not a map
// raises and stores nothing; the earlier tree is replaced, not merged.
void store_workbook_structure(ConnectionManager &mgr, nb::object workbook_id, nb::object tree) {
    arg_str(workbook_id, "handle_workbook_structure_update", "workbook_id");
    pyutil::arg_dict(tree, "handle_workbook_structure_update", "tree");
    log().info("Received workbook structure update for: " + log_text(workbook_id));
    mgr.workbook_tree[workbook_id] = tree;
    schedule_view_push(&mgr, workbook_id);
}

// Same order as the tree store: check, replace the workbook's definitions, then schedule a view
// push without awaiting it.
void store_event_definitions(ConnectionManager &mgr, nb::object workbook_id,
                             nb::object definitions) {
    arg_str(workbook_id, "handle_event_definitions_update", "workbook_id");
    pyutil::arg_dict(definitions, "handle_event_definitions_update", "definitions");
    log().info("Received event definitions for: " + log_text(workbook_id));
    mgr.event_definitions[workbook_id] = definitions;
    schedule_view_push(&mgr, workbook_id);
}

// Returns false when the add-in cannot be asked, the add-in's own success value when that is
// false, and otherwise that value after the local registry is updated and the peers are told.
Task<nb::object> register_event_handler(ConnectionManager &mgr, nb::object workbook_id,
                                        nb::object object_type, nb::object object_id,
                                        nb::object event_name, nb::object module_name,
                                        nb::object function_name, nb::object is_com) {
    const char *op = "handle_register_handler";
    arg_str(workbook_id, op, "workbook_id");
    arg_str(object_type, op, "object_type");
    arg_str(object_id, op, "object_id");
    arg_str(event_name, op, "event_name");
    arg_str(module_name, op, "module_name");
    arg_str(function_name, op, "function_name");
    // is_com is read by Python truth, and the add-in receives it as a real bool.
    bool com = pyutil::truth(is_com);

    log().info("Registering handler: " + log_text(workbook_id) + "/" + log_text(object_type) +
               "[" + log_text(object_id) + "]." + log_text(event_name) + " -> " +
               log_text(module_name) + "." + log_text(function_name));
    nb::dict request = make_message({{"type", nb::str("register_handler_request")},
                                     {"object_type", object_type},
                                     {"object_id", object_id},
                                     {"event_name", event_name},
                                     {"module_name", module_name},
                                     {"function_name", function_name},
                                     {"is_com", nb::bool_(com)}});
    nb::object reply = co_await ask_addin_about_handler(&mgr, workbook_id, request, "registering");
    if (!reply.is_valid())
        co_return nb::bool_(false);

    nb::object success = success_of(reply);
    // A refusal by the add-in leaves the local registry and the peers' views untouched.
    if (!pyutil::truth(success))
        co_return success;
    // is_com picks which registry gets the entry; the flag itself is not stored in it.
    nb::dict registry =
        workbook_registry(com ? mgr.win32_registered_handlers : mgr.registered_handlers, workbook_id);
    // Keyed by (object_id, event_name), so registering the same event on the same object again
    // replaces the earlier handler.
    registry[nb::make_tuple(object_id, event_name)] =
        make_message({{"module_name", module_name},
                      {"function_name", function_name},
                      {"object_type", object_type}});
    log().debug("Registered handler in local registry");
    // The push follows the registry update, so the pushed view includes the new handler.
    co_await push_handler_change(&mgr, workbook_id, com);
    co_return success;
}

// Mirrors registration: ask the add-in first and change the local registry only on success.
Task<nb::object> unregister_event_handler(ConnectionManager &mgr, nb::object workbook_id,
                                          nb::object object_id,
                                          nb::object event_name,
                                          nb::object is_com) {
    const char *op = "handle_unregister_handler";
    arg_str(workbook_id, op, "workbook_id");
    arg_str(object_id, op, "object_id");
    arg_str(event_name, op, "event_name");
    bool com = pyutil::truth(is_com);

    log().info("Unregistering handler: " + log_text(workbook_id) + "/" + log_text(object_id) +
               "." + log_text(event_name));
    nb::dict request = make_message({{"type", nb::str("unregister_handler_request")},
                                     {"object_id", object_id},
                                     {"event_name", event_name},
                                     {"is_com", nb::bool_(com)}});
    nb::object reply = co_await ask_addin_about_handler(&mgr, workbook_id, request, "unregistering");
    if (!reply.is_valid())
        co_return nb::bool_(false);

    nb::object success = success_of(reply);
    if (!pyutil::truth(success))
        co_return success;
    nb::dict &registry = com ? mgr.win32_registered_handlers : mgr.registered_handlers;
    PyObject *stored = pyutil::lookup(registry, workbook_id);
    // A workbook with no registry map, or with a stored value that is not a map, skips the removal
    // but still gets the push.
    if (stored && PyDict_Check(stored)) {
        nb::object key = nb::make_tuple(object_id, event_name);
        // A key that is not registered is not an error.
        pyutil::remove_if_present(stored, key);
    }
    log().debug("Unregistered handler from local registry");
    co_await push_handler_change(&mgr, workbook_id, com);
    co_return success;
}

// Both registration sets are converted to the add-in's per-object form, where malformed entries
// are skipped with a warning; the send never raises.
Task<> _push_events_config_to_addin(ConnectionManager &mgr, nb::object workbook_id,
                                    nb::object events_config, nb::object save,
                                    nb::object websocket) {
    const char *op = "_push_events_config_to_addin";
    arg_str(workbook_id, op, "workbook_id");
    pyutil::arg_optional_dict(events_config, op, "events_config");
    bool keep = pyutil::truth(save);

    nb::object registrations = events_config;
    // None or an empty map both mean "use the stored add-in registrations"; the COM registrations
    // always come from the store.
    if (events_config.is_none() || PyDict_Size(events_config.ptr()) == 0)
        registrations =
            stored_workbook_map(mgr.registered_handlers, workbook_id, "handler registrations");
    nb::dict com_registrations =
        stored_workbook_map(mgr.win32_registered_handlers, workbook_id, "COM handler registrations");
    std::string workbook = log_text(workbook_id);
    nb::dict config = events_from_ide_to_addin(
        registrations, "the handler registrations of workbook " + workbook);
    nb::dict com_config = events_from_ide_to_addin(
        com_registrations, "the COM handler registrations of workbook " + workbook);
    // Each push gets a new id, sent under both key spellings.
    nb::str request_id = pyutil::new_uuid_text();
    nb::dict message = make_message(
        {{"type", nb::str("save_event_config_request")},
         {"workbook_id", workbook_id},
         {"config", config},
         {"com_config", com_config},
         {"request_id", request_id},
         {"requestId", request_id},
         {"save", nb::bool_(keep)}});

    co_await send_configuration(&mgr, Receiver::addin, workbook_id, websocket, message);
}

// A given non-empty COM map is sent in place of the stored one; otherwise the stored map is used,
// and an absent one sends an empty configuration.
Task<> _push_com_events_config_to_kernel(ConnectionManager &mgr, nb::object workbook_id,
                                         nb::object com_events_config,
                                         nb::object websocket) {
    const char *op = "_push_com_events_config_to_kernel";
    arg_str(workbook_id, op, "workbook_id");
    pyutil::arg_optional_dict(com_events_config, op, "com_events_config");

    nb::dict registrations =
        com_events_config.is_none() || PyDict_Size(com_events_config.ptr()) == 0
            ? stored_workbook_map(mgr.win32_registered_handlers, workbook_id,
                                  "COM handler registrations")
            : nb::borrow<nb::dict>(com_events_config);
    // The kernel gets each registration under the host's text form of its
    // key, e.g. "('Sheet1', 'Change')".
    nb::dict com_config;
    // Each key becomes its str() text and each registration is passed on as it is.
    for (auto [key, registration] : registrations)
        com_config[nb::str(key)] = registration;
    nb::str request_id = pyutil::new_uuid_text();
    nb::dict message = make_message({{"type", nb::str("com_event_config_update")},
                                     {"workbook_id", workbook_id},
                                     {"com_config", com_config},
                                     {"request_id", request_id},
                                     {"requestId", request_id}});

    co_await send_configuration(&mgr, Receiver::kernel, workbook_id, websocket, message);
}

void register_event_clean_up() { on_disconnect("kernel", &forget_com_tree_and_definitions); }

// Unlike the add-in stores, these do not check their values or schedule a view push; their
// handlers push the view themselves.
void store_com_tree(ConnectionManager &mgr, nb::handle workbook_id, nb::handle tree) {
    mgr.win32_workbook_tree[workbook_id] = tree;
}

void store_com_definitions(ConnectionManager &mgr, nb::handle workbook_id, nb::handle definitions) {
    mgr.win32_event_definitions[workbook_id] = definitions;
}

// Only the COM tree and definitions are forgotten; the workbook's COM handler registrations stay
// stored.
void forget_com_tree_and_definitions(ConnectionManager &mgr, nb::handle workbook_id) {
    pyutil::remove_if_present(mgr.win32_workbook_tree, workbook_id);
    pyutil::remove_if_present(mgr.win32_event_definitions, workbook_id);
}

namespace {

// The map a reply holds under `key` (None and missing count as empty; any
// other value that is not true by Python truth too).
nb::object map_or_empty(const nb::dict &reply, const char *key) {
    // Any false value (None, 0, "", an empty list) becomes {}, while a true value that is not a
    // map is returned as it is.
    nb::object value = pyutil::field(reply, key, nb::none());
    return pyutil::truth(value) ? value : nb::object(nb::dict());
}

std::string count_of(nb::handle value) { return std::to_string(nb::len(value)); }

// The reply's map under `key`, or a new empty map when it is absent or not a
// map (then with a warning).
nb::object event_map(const nb::dict &reply, const char *key, nb::handle workbook_id) {
    // None or a missing key gives a new empty map without a warning; any other value that is not a
    // map gives one with a warning naming its type.
    nb::object value = pyutil::field(reply, key, nb::none());
    if (value.is_none())
        return nb::dict();
    if (PyDict_Check(value.ptr()))
        return value;
    log().warning(std::string("Ignored the ") + key + " from the add-in of workbook " +
                  log_text(workbook_id) + ": it is " + Py_TYPE(value.ptr())->tp_name +
                  ", not a map");
    return nb::dict();
}

// The registration map made from the add-in's event configuration under
// `key` (malformed entries are skipped with a warning by the conversion).
nb::dict registrations(const nb::dict &reply, const char *key, nb::handle workbook_id) {
    nb::object config = event_map(reply, key, workbook_id);
    return events_from_addin_to_ide(config, std::string("the ") + key +
                                                " from the add-in of workbook " +
                                                log_text(workbook_id));
}

}  // namespace

// On a failed request the reason is logged and None is returned in place of the four maps.
Task<nb::object> request_events_info_from_addin(ConnectionManager &mgr, nb::object workbook_id) {
    arg_str(workbook_id, "request_events_info_from_addin", "workbook_id");
    nb::dict request = make_message({{"type", nb::str("get_events_request")}});
    AddinReply answer = co_await ask_addin(mgr, workbook_id, request);
    if (answer.failed()) {
        log().warning("Error requesting events from addin for workbook " +
                      log_text(workbook_id) + ": " + answer.failure);
        co_return nb::none();
    }
    nb::dict reply = nb::borrow<nb::dict>(answer.reply);
    nb::object registered = map_or_empty(reply, "events_registered");
    nb::object com_registered = map_or_empty(reply, "com_events_registered");
    nb::object definition = map_or_empty(reply, "events_definition");
    nb::object tree = map_or_empty(reply, "events_tree");
    log().info("Received " + count_of(registered) + " events_registered and " +
               count_of(definition) + " events_definition and " + count_of(tree) +
               " events_tree from addin for workbook " + log_text(workbook_id));
    // The four maps are returned as received, without conversion to registration keys.
    co_return make_message({{"events_registered", registered},
                            {"com_events_registered", com_registered},
                            {"events_definition", definition},
                            {"events_tree", tree}});
}

// Each of the workbook's four stores is replaced, not merged; a None reply resets them all to
// empty maps, and no view push is scheduled.
void file_addin_events(ConnectionManager &mgr, nb::handle workbook_id, nb::object reply) {
    nb::dict fields = reply.is_none() ? nb::dict() : nb::borrow<nb::dict>(reply);
    mgr.event_definitions[workbook_id] = event_map(fields, "events_definition", workbook_id);
    mgr.workbook_tree[workbook_id] = event_map(fields, "events_tree", workbook_id);
    // The add-in's per-object configuration is turned into maps keyed by (object id, event name)
    // before it is stored.
    mgr.registered_handlers[workbook_id] = registrations(fields, "events_registered", workbook_id);
    mgr.win32_registered_handlers[workbook_id] =
        registrations(fields, "com_events_registered", workbook_id);
}

// The two stores are bound as plain methods and the rest as coroutine functions; is_com defaults
// to False, save to True, and events_config, com_events_config and websocket to None.
void bind_event_registry_methods(ManagerClass &cls) {
    using bridge::coroutine_function;
    cls.def("handle_workbook_structure_update", &store_workbook_structure,
            pyutil::param("workbook_id"), pyutil::param("tree"));
    cls.def("handle_event_definitions_update", &store_event_definitions,
            pyutil::param("workbook_id"), pyutil::param("definitions"));
    cls.def("handle_register_handler",
            coroutine_function(&register_event_handler, "handle_register_handler"),
            pyutil::param("workbook_id"), pyutil::param("object_type"),
            pyutil::param("object_id"), pyutil::param("event_name"),
            pyutil::param("module_name"), pyutil::param("function_name"),
            pyutil::param("is_com") = false);
    cls.def("handle_unregister_handler",
            coroutine_function(&unregister_event_handler, "handle_unregister_handler"),
            pyutil::param("workbook_id"), pyutil::param("object_id"),
            pyutil::param("event_name"), pyutil::param("is_com") = false);
    cls.def("_push_events_config_to_addin",
            coroutine_function(&_push_events_config_to_addin, "_push_events_config_to_addin"),
            pyutil::param("workbook_id"), pyutil::param("events_config") = nb::none(),
            pyutil::param("save") = true, pyutil::param("websocket") = nb::none());
    cls.def("_push_com_events_config_to_kernel",
            coroutine_function(&_push_com_events_config_to_kernel,
                             "_push_com_events_config_to_kernel"),
            pyutil::param("workbook_id"), pyutil::param("com_events_config") = nb::none(),
            pyutil::param("websocket") = nb::none());
    cls.def("request_events_info_from_addin",
            coroutine_function(&request_events_info_from_addin, "request_events_info_from_addin"),
            pyutil::param("workbook_id"));
}

}  // namespace quastor
