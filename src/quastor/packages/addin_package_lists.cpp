/*
 * Reads the package list and python paths that a workbook's add-in reports, and files them on the
 * connection manager. request_packages_from_addin asks the add-in and returns both lists as the
 * reply gave them, or None when the request fails. file_addin_packages takes such a reply and
 * drops a field that is not a list and any package entry that is not a map. It marks each
 * remaining package pending, then files the packages as both the wanted and the installed list,
 * with the paths normalized and a fresh error map. A client's unasked sync message is only
 * checked.
 */
#include "quastor/packages/addin_package_lists.hpp"

#include <string>

#include "bridge/coroutine_object.hpp"
#include "pyutil/args.hpp"
#include "pyutil/message.hpp"
#include "pyutil/text.hpp"
#include "quastor/core/addin_requests.hpp"
#include "quastor/core/code_utils.hpp"
#include "quastor/core/connection_manager.hpp"
#include "quastor/core/handler_support.hpp"
#include "quastor/core/module_values.hpp"
#include "quastor/packages/bindings.hpp"

namespace quastor {

using bridge::Task;
using pyutil::log_text;

namespace {

std::string kind_of(nb::handle value) { return Py_TYPE(value.ptr())->tp_name; }

// The add-in's package list with only its map entries: the same list when
// every entry is a map, else a new one and a warning.
nb::object package_list(nb::object packages, nb::handle workbook_id) {
    if (!PyList_CheckExact(packages.ptr())) {
        log().warning("Ignored the package list from the add-in of workbook " +
                      log_text(workbook_id) + ": it is " + kind_of(packages) + ", not a list");
        return nb::list();
    }
    nb::list kept;
    for (nb::handle entry : nb::borrow<nb::list>(packages))
        if (PyDict_Check(entry.ptr()))
            kept.append(entry);
    // The dropped count comes from the two lengths: 5 entries with 2 non-maps keep 3 and skip 2.
    // When nothing is dropped, the add-in's own list object is returned.
    size_t skipped = nb::len(packages) - nb::len(kept);
    if (skipped == 0)
        return packages;
    log().warning("Skipped " + std::to_string(skipped) +
                  " package entries that are not maps from the add-in of workbook " +
                  log_text(workbook_id));
    return kept;
}

// Only an exact list is kept; its entries are not checked here.
nb::object path_list(nb::object python_paths, nb::handle workbook_id) {
    if (PyList_CheckExact(python_paths.ptr()))
        return python_paths;
    log().warning("Ignored the python paths from the add-in of workbook " + log_text(workbook_id) +
                  ": they are " + kind_of(python_paths) + ", not a list");
    return nb::list();
}

}  // namespace

// Sets each package entry's status to "pending" in place, so the caller's dicts change. Any
// iterable is accepted for packages, but a non-map entry raises TypeError, with the entries before
// it already marked. The paths are returned untouched.
nb::tuple get_packages_and_python_paths_from_addin_message(nb::object message) {
    const char *operation = "get_pacakages_and_python_paths_from_addin_message";
    nb::dict fields = pyutil::arg_dict(message, operation, "message");
    nb::object packages = pyutil::field(fields, "packages", nb::list());
    nb::object python_paths = pyutil::field(fields, "python_paths", nb::list());

    nb::object iterator = nb::steal(PyObject_GetIter(packages.ptr()));
    if (!iterator.is_valid())
        throw nb::python_error();
    // PyIter_Next returns null both at the end and on error, so the PyErr_Occurred check after the
    // loop tells the two apart.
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

Task<nb::object> request_packages_from_addin(ConnectionManager &mgr, nb::object workbook_id) {
    pyutil::arg_str(workbook_id, "request_packages_from_addin", "workbook_id");
    nb::dict request = pyutil::make_message({{"type", nb::str("get_packages_request")}});
    AddinReply answer = co_await ask_addin(mgr, workbook_id, request);
    if (answer.failed()) {
        log().warning("Error requesting packages from addin for workbook " +
                      log_text(workbook_id) + ": " + answer.failure);
        co_return nb::none();
    }
    nb::dict reply = nb::borrow<nb::dict>(answer.reply);
    nb::object packages = pyutil::field(reply, "packages", nb::list());
    nb::object python_paths = pyutil::field(reply, "python_paths", nb::list());
    // The counts use nb::len, so both fields must be sized. The lists themselves go back
    // unchecked, whereas file_addin_packages filters them.
    log().info("Received " + std::to_string(nb::len(packages)) + " packages and " +
               std::to_string(nb::len(python_paths)) + " python paths from addin for workbook " +
               log_text(workbook_id));
    co_return pyutil::make_message({{"packages", packages}, {"python_paths", python_paths}});
}

// The packages list is filed twice as one object: the list to install and
// the list as last installed start out the same.
void file_addin_packages(ConnectionManager &mgr, nb::handle workbook_id, nb::object reply) {
    nb::object packages = nb::list(), python_paths = nb::list();
    // A None reply files two empty lists.
    if (!reply.is_none()) {
        nb::dict fields = nb::borrow<nb::dict>(reply);
        packages = package_list(pyutil::field(fields, "packages", nb::list()), workbook_id);
        python_paths = path_list(pyutil::field(fields, "python_paths", nb::list()), workbook_id);
    }
    nb::dict message = pyutil::make_message({{"packages", packages}, {"python_paths", python_paths}});
    // Passing through the message function marks every kept package pending before it is filed.
    nb::tuple lists = get_packages_and_python_paths_from_addin_message(message);
    mgr.workbook_packages[workbook_id] = lists[0];
    mgr.workbook_installed_packages[workbook_id] = lists[0];
    mgr.workbook_python_paths[workbook_id] = normalize_python_paths(lists[1]);
    // The workbook's package errors restart as an empty map on each filing.
    mgr.package_errors[workbook_id] = nb::dict();
}

// The add-in's package list arrives at its connection (and is installed from
// there); this unasked copy is accepted and left alone.
Task<> handle_client_sync_packages(nb::object client_id, nb::object message) {
    // Only the argument check runs; the message is not filed or installed.
    checked_message(client_id, message, "handle_client_sync_packages");
    co_return;
}

void bind_addin_package_list_handlers(nb::module_ &m) {
    bind_handlers(m, {{"handle_client_sync_packages", &handle_client_sync_packages}});
    m.def("get_pacakages_and_python_paths_from_addin_message",
          &get_packages_and_python_paths_from_addin_message, pyutil::param("message"));
}

void bind_package_request_methods(ManagerClass &cls) {
    cls.def("request_packages_from_addin",
            bridge::coroutine_function(&request_packages_from_addin, "request_packages_from_addin"),
            pyutil::param("workbook_id"));
}

}  // namespace quastor
