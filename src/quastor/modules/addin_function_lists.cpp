// The add-in's function and package lists: the conversions that turn them
// into the broker's published function entries and package list, used when an
// add-in connects and when it sends its lists unasked; and the handlers of the
// lists it sends unasked.
#include "quastor/modules/addin_function_lists.hpp"

#include <string>

#include "bridge/coroutine_object.hpp"
#include "quastor/bindings.hpp"
#include "quastor/core/module_values.hpp"
#include "pyutil/args.hpp"
#include "pyutil/message.hpp"
#include "pyutil/text.hpp"
#include "quastor/core/connection_manager.hpp"

namespace quastor {

using bridge::Task;

namespace {

bool truthy(nb::handle value) { return pyutil::arg_truth(value); }

// item[preferred] when that key is present (whatever its value), else
// item[alternative], else empty text.
nb::object name_field(const nb::dict &item, const char *preferred, const char *alternative) {
    if (PyObject *value = PyDict_GetItemString(item.ptr(), preferred))
        return nb::borrow(value);
    return pyutil::field(item, alternative, nb::str(""));
}

}  // namespace

nb::list convert_addin_functions(nb::handle functions) {
    nb::list entries;
    nb::object iterator = nb::steal(PyObject_GetIter(functions.ptr()));
    if (!iterator.is_valid())
        throw nb::python_error();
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
        if (!truthy(module_name) || !truthy(function_name) || !truthy(excel_name))
            continue;
        entries.append(pyutil::make_message({{"module_name", module_name},
                                             {"function_name", function_name},
                                             {"excel_name", excel_name},
                                             {"dimension", dimension},
                                             {"streaming", streaming}}));
    }
    if (PyErr_Occurred())
        throw nb::python_error();
    return entries;
}

nb::list get_functions_from_addin_message(nb::object message) {
    nb::dict fields = pyutil::arg_dict(message, "get_functions_from_addin_message", "message");
    nb::object functions = pyutil::field(fields, "functions", nb::list());
    log().info("[Server] Client syncing " + std::to_string(nb::len(functions)) + " functions");
    return convert_addin_functions(functions);
}

nb::tuple get_pacakages_and_python_paths_from_addin_message(nb::object message) {
    const char *operation = "get_pacakages_and_python_paths_from_addin_message";
    nb::dict fields = pyutil::arg_dict(message, operation, "message");
    nb::object packages = pyutil::field(fields, "packages", nb::list());
    nb::object python_paths = pyutil::field(fields, "python_paths", nb::list());

    nb::object iterator = nb::steal(PyObject_GetIter(packages.ptr()));
    if (!iterator.is_valid())
        throw nb::python_error();
    while (PyObject *next = PyIter_Next(iterator.ptr())) {
        nb::object entry = nb::steal(next);
        if (!PyDict_Check(entry.ptr())) {
            PyErr_Format(PyExc_TypeError, "%s() package entry must be dict, not %s", operation,
                         Py_TYPE(entry.ptr())->tp_name);
            throw nb::python_error();
        }
        if (PyDict_SetItemString(entry.ptr(), "status", nb::str("pending").ptr()) < 0)
            throw nb::python_error();
    }
    if (PyErr_Occurred())
        throw nb::python_error();
    return nb::make_tuple(packages, python_paths);
}

namespace {

// Replaces the workbook's published functions as a whole (before anything
// suspends, so a later reader sees the new list at once) and shows the new
// list in every IDE. The push logs its own failures.
Task<> publish_functions(nb::object workbook_id, nb::object entries, const char *debug_line) {
    ConnectionManager &mgr = manager();
    mgr.published_functions[workbook_id] = entries;
    nb::object every_ide = nb::none();
    co_await mgr._push_published_functions_state(workbook_id, entries, every_ide);
    if (log().enabled(pyutil::DEBUG))
        log().debug(debug_line + pyutil::log_text(workbook_id));
}

}  // namespace

// The add-in's function list changed: it becomes the workbook's published
// functions. Neither the add-in nor the kernel is told.
Task<> handle_client_sync_functions(nb::object client_id, nb::object message) {
    pyutil::arg_str(client_id, "handle_client_sync_functions", "client_id");
    pyutil::arg_dict(message, "handle_client_sync_functions", "message");
    nb::object entries = get_functions_from_addin_message(message);
    co_await publish_functions(client_id, entries, "[Server] Synced functions to IDE for workbook: ");
}

// The add-in restored its function list: the same as a change, with its own
// log lines.
Task<> handle_client_restored_functions(nb::object client_id, nb::object message) {
    pyutil::arg_str(client_id, "handle_client_restored_functions", "client_id");
    nb::dict fields = pyutil::arg_dict(message, "handle_client_restored_functions", "message");
    nb::object functions = pyutil::field(fields, "functions", nb::list());
    size_t count = nb::len(functions);
    log().info("[Server] Client restored " + std::to_string(count) +
               " functions for workbook: " + pyutil::log_text(client_id));
    nb::object entries = convert_addin_functions(functions);
    co_await publish_functions(client_id, entries,
                               "[Server] Synced restored functions to IDE for workbook: ");
}

// The add-in's package list arrives at its connection (and is installed from
// there); this unasked copy is accepted and left alone.
Task<> handle_client_sync_packages(nb::object client_id, nb::object message) {
    pyutil::arg_str(client_id, "handle_client_sync_packages", "client_id");
    pyutil::arg_dict(message, "handle_client_sync_packages", "message");
    co_return;
}

void bind_addin_list_handlers(nb::module_ &m) {
    using bridge::coroutine_function;
    for (auto [name, fn] :
         {std::pair{"handle_client_sync_functions", &handle_client_sync_functions},
          std::pair{"handle_client_restored_functions", &handle_client_restored_functions},
          std::pair{"handle_client_sync_packages", &handle_client_sync_packages}})
        m.def(name, coroutine_function(fn, name), pyutil::param("client_id"), pyutil::param("message"));
    m.def("get_functions_from_addin_message", &get_functions_from_addin_message,
          pyutil::param("message"));
    m.def("get_pacakages_and_python_paths_from_addin_message",
          &get_pacakages_and_python_paths_from_addin_message, pyutil::param("message"));
}

}  // namespace quastor
