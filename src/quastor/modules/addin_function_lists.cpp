// The add-in's function list: asked of the add-in when it connects, turned
// into the workbook's published function entries; and the handlers of the
// lists it sends unasked.
#include "quastor/modules/addin_function_lists.hpp"

#include <string>

#include "bridge/coroutine_object.hpp"
#include "quastor/core/addin_requests.hpp"
#include "quastor/core/handler_support.hpp"
#include "quastor/modules/bindings.hpp"
#include "quastor/modules/published_functions.hpp"
#include "quastor/core/module_values.hpp"
#include "pyutil/args.hpp"
#include "pyutil/message.hpp"
#include "pyutil/text.hpp"
#include "pyutil/values.hpp"
#include "quastor/core/connection_manager.hpp"

namespace quastor {

using bridge::Task;

namespace {

// item[preferred] when that key is present (whatever its value), else
// item[alternative], else empty text.
nb::object name_field(const nb::dict &item, const char *preferred, const char *alternative) {
    // The preferred key wins even when its value is None or empty, so an item carrying both
    // "module" and "module_name" never falls back to the second.
    if (PyObject *value = pyutil::lookup(item, preferred))
        return nb::borrow(value);
    return pyutil::field(item, alternative, nb::str(""));
}

}  // namespace

// Accepts any iterable and skips items that are not dicts, as well as items for which all_true
// fails on the module, function and excel names. For example, {"module": "m", "function": "f",
// "excel_name": "F"} becomes an entry with dimension "Scalar" and streaming False. A non-iterable
// argument raises at once.
nb::list convert_addin_functions(nb::handle functions) {
    nb::list entries;
    nb::object iterator = nb::steal(PyObject_GetIter(functions.ptr()));
    if (!iterator.is_valid())
        throw nb::python_error();
    // PyIter_Next returns null both at the end and on an error inside the iterator, so the loop
    // only stops here and the check after it tells the two apart.
    while (PyObject *next = PyIter_Next(iterator.ptr())) {
        nb::object item = nb::steal(next);
        if (!PyDict_Check(item.ptr()))
            continue;
        nb::dict fields = nb::borrow<nb::dict>(item);
        nb::object module_name = name_field(fields, "module", "module_name");
        nb::object function_name = name_field(fields, "function", "function_name");
        nb::object excel_name = pyutil::field(fields, "excel_name", nb::str(""));
        nb::object dimension = pyutil::field(fields, "dimension", nb::str("Scalar"));
        nb::object streaming = pyutil::field(fields, "streaming", Py_False);
        if (!pyutil::all_true({module_name, function_name, excel_name}))
            continue;
        entries.append(pyutil::make_message({{"module_name", module_name},
                                             {"function_name", function_name},
                                             {"excel_name", excel_name},
                                             {"dimension", dimension},
                                             {"streaming", streaming}}));
    }
    // Raised only after the loop, so an iterator that fails partway discards the entries converted
    // so far.
    if (PyErr_Occurred())
        throw nb::python_error();
    return entries;
}

// The count is logged before conversion, so it includes items that are later skipped. A
// "functions" value without a length raises in nb::len before any conversion; a missing key counts
// as an empty list.
nb::list get_functions_from_addin_message(nb::object message) {
    nb::dict fields = pyutil::arg_dict(message, "get_functions_from_addin_message", "message");
    nb::object functions = pyutil::field(fields, "functions", nb::list());
    log().info("[Server] Client syncing " + std::to_string(nb::len(functions)) + " functions");
    return convert_addin_functions(functions);
}

// The reply's list is returned as the add-in sent it, without conversion. A failed request is
// logged and yields None. A reply whose "functions" is present but not a list raises TypeError
// after the count is logged.
Task<nb::object> request_functions_from_addin(ConnectionManager &mgr, nb::object workbook_id) {
    pyutil::arg_str(workbook_id, "request_functions_from_addin", "workbook_id");
    nb::dict request = pyutil::make_message({{"type", nb::str("get_functions_request")}});
    AddinReply answer = co_await ask_addin(mgr, workbook_id, request);
    if (answer.failed()) {
        log().warning("Error requesting functions from addin for workbook " +
                      pyutil::log_text(workbook_id) + ": " + answer.failure);
        co_return nb::none();
    }
    nb::object functions = pyutil::field(nb::borrow<nb::dict>(answer.reply), "functions", nb::list());
    log().info("Received " + std::to_string(nb::len(functions)) +
               " functions from addin for workbook " + pyutil::log_text(workbook_id));
    // The check runs after nb::len, so a value with a length but of another type still reaches the
    // log line before failing.
    if (!PyList_Check(functions.ptr())) {
        PyErr_Format(PyExc_TypeError, "request_functions_from_addin() result must be list, not %s",
                     Py_TYPE(functions.ptr())->tp_name);
        throw nb::python_error();
    }
    co_return functions;
}

// Goes through get_functions_from_addin_message, so filing logs the "Client syncing" line too. A
// None list, as a failed request gives, files an empty list. Unlike publish_functions, no IDE is
// told.
void file_addin_functions(ConnectionManager &mgr, nb::handle workbook_id, nb::object functions) {
    nb::dict message;
    message["functions"] = functions.is_none() ? nb::object(nb::list()) : functions;
    set_published_functions(mgr, workbook_id, get_functions_from_addin_message(message));
}

namespace {

// Replaces the workbook's published functions as a whole (before anything
// suspends, so a later reader sees the new list at once) and shows the new
// list in every IDE. The push logs its own failures.
Task<> publish_functions(nb::object workbook_id, nb::object entries, const char *debug_line) {
    // Uses the module's single manager, since the handlers are called with only a client id and a
    // message.
    ConnectionManager &mgr = manager();
    set_published_functions(mgr, workbook_id, entries);
    nb::object every_ide = nb::none();
    co_await _push_published_functions_state(mgr, workbook_id, entries, every_ide);
    if (log().enabled(pyutil::DEBUG))
        log().debug(debug_line + pyutil::log_text(workbook_id));
}

}  // namespace

// The add-in's function list changed: it becomes the workbook's published
// functions. Neither the add-in nor the kernel is told.
Task<> handle_client_sync_functions(nb::object client_id, nb::object message) {
    // The client id serves as the workbook id. checked_message's result is not kept; the
    // conversion reads the message again through get_functions_from_addin_message.
    checked_message(client_id, message, "handle_client_sync_functions");
    nb::object entries = get_functions_from_addin_message(message);
    co_await publish_functions(client_id, entries, "[Server] Synced functions to IDE for workbook: ");
}

// The add-in restored its function list: the same as a change, with its own
// log lines.
Task<> handle_client_restored_functions(nb::object client_id, nb::object message) {
    // Converts the list directly instead of calling get_functions_from_addin_message, so only the
    // "restored" count is logged and not the "syncing" one.
    nb::dict fields = checked_message(client_id, message, "handle_client_restored_functions");
    nb::object functions = pyutil::field(fields, "functions", nb::list());
    size_t count = nb::len(functions);
    log().info("[Server] Client restored " + std::to_string(count) +
               " functions for workbook: " + pyutil::log_text(client_id));
    nb::object entries = convert_addin_functions(functions);
    co_await publish_functions(client_id, entries,
                               "[Server] Synced restored functions to IDE for workbook: ");
}

// Adds get_functions_from_addin_message as a plain module function alongside the two handlers.
void bind_addin_function_list_handlers(nb::module_ &m) {
    bind_handlers(m, {{"handle_client_sync_functions", &handle_client_sync_functions},
                      {"handle_client_restored_functions", &handle_client_restored_functions}});
    m.def("get_functions_from_addin_message", &get_functions_from_addin_message,
          pyutil::param("message"));
}

// Bound as a coroutine method, so calling it on the manager gives a coroutine object that must be
// awaited to send the request.
void bind_addin_function_list_methods(ManagerClass &cls) {
    cls.def("request_functions_from_addin",
            bridge::coroutine_function(&request_functions_from_addin, "request_functions_from_addin"),
            pyutil::param("workbook_id"));
}

}  // namespace quastor
