// The add-in's function and package lists: the conversions that turn them
// into the broker's published function entries and package list, used when an
// add-in connects and when it sends its lists unasked.
#include "handlers/addin_lists.hpp"

#include "module/bindings.hpp"
#include "module/module_values.hpp"
#include "pyutil/args.hpp"
#include "pyutil/message.hpp"

namespace quastor {

namespace {

bool truthy(nb::handle value) { return pyutil::arg_truth(value); }

// item[preferred] when that key is present (whatever its value), else
// item[alternative], else empty text.
nb::object name_field(const nb::dict &item, const char *preferred, const char *alternative) {
    // PyDict_GetItemString hands back a borrowed reference, so nb::borrow takes a reference of its
    // own. A present key wins even when its value is empty: {"module": "", "module_name": "m"}
    // gives "", and the entry is then dropped.
    if (PyObject *value = PyDict_GetItemString(item.ptr(), preferred))
        return nb::borrow(value);
    return pyutil::field(item, alternative, nb::str(""));
}

}  // namespace

// Walks any iterable and keeps the order of the entries that pass. Items that are not dicts, and
// dicts whose module, function or excel name is falsy, are skipped without a warning. A missing
// dimension becomes "Scalar" and a missing streaming becomes False.
nb::list convert_addin_functions(nb::handle functions) {
    nb::list entries;
    // A value that cannot be iterated leaves a null iterator and the pending Python error, which
    // is raised here.
    nb::object iterator = nb::steal(PyObject_GetIter(functions.ptr()));
    if (!iterator.is_valid())
        throw nb::python_error();
    // A null result means either the end of the iteration or an error; the check after the loop
    // tells the two apart.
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
        // For example, {"module": "m", "function": "f"} has no excel_name, so it falls back to ""
        // and is skipped.
        if (!truthy(module_name) || !truthy(function_name) || !truthy(excel_name))
            continue;
        entries.append(pyutil::make_message({{"module_name", module_name},
                                             {"function_name", function_name},
                                             {"excel_name", excel_name},
                                             {"dimension", dimension},
                                             {"streaming", streaming}}));
    }
    // An exception raised inside the iterator also ends the loop; without this check it would be
    // lost and a partial list returned.
    if (PyErr_Occurred())
        throw nb::python_error();
    return entries;
}

nb::list get_functions_from_addin_message(nb::object message) {
    nb::dict fields = pyutil::arg_dict(message, "get_functions_from_addin_message", "message");
    nb::object functions = pyutil::field(fields, "functions", nb::list());
    // The count is logged before conversion, so it includes entries that are skipped afterwards.
    log().info("[Server] Client syncing " + std::to_string(nb::len(functions)) + " functions");
    return convert_addin_functions(functions);
}

// Marks each package entry "pending" in place, so the caller's dicts change. A non-dict entry
// raises TypeError partway through, and the entries before it stay marked.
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
    // Returns the same list objects it was given; python_paths is passed along unchecked.
    return nb::make_tuple(packages, python_paths);
}

void bind_addin_list_handlers(nb::module_ &m) {
    m.def("get_functions_from_addin_message", &get_functions_from_addin_message,
          pyutil::param("message"));
    m.def("get_pacakages_and_python_paths_from_addin_message",
          &get_pacakages_and_python_paths_from_addin_message, pyutil::param("message"));
}

}  // namespace quastor
