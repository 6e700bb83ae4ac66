// The manager's pushes of workbook state to the IDE: a workbook's modules, its
// packages and search paths, the command to clear its object registry, and
// console lines. Each push goes to one IDE socket, or to every IDE when no
// socket is given; a failed send is logged at error level and the caller goes
// on, since the IDE only shows this state and gets it again at its next push.
#include "quastor/ide/ide_pushes.hpp"

#include "bridge/coroutine_object.hpp"
#include "quastor/core/connection_manager.hpp"
#include "quastor/ide/bindings.hpp"
#include "quastor/core/module_values.hpp"
#include "pyutil/args.hpp"
#include "pyutil/message.hpp"
#include "pyutil/text.hpp"
#include "pyutil/values.hpp"

namespace quastor {

using bridge::coroutine_function;
using bridge::Task;
using pyutil::arg_str;

namespace {

// The log lines of one push: after a send on one socket, after a send to
// every IDE, and the prefix of the failure line.
struct PushLines {
    const char *to_socket;
    const char *to_all;
    const char *failure;
};

// Sends `message` on `websocket`, or to every IDE when it is None. Any
// ordinary failure is logged with the push's failure line; a cancellation of
// the calling task passes. `subject` (a workbook id, or None) ends the
// success lines.
Task<> push_to_ide(ConnectionManager &mgr, nb::dict message, nb::object websocket,
                   PushLines lines, nb::object subject) {
    try {
        bool one_socket = !websocket.is_none();
        if (one_socket)
            co_await mgr.peer_sends.send(websocket, message);
        else
            co_await mgr.broadcast(nb::str("ide"), message);
        if (log().enabled(pyutil::DEBUG)) {
            std::string line = one_socket ? lines.to_socket : lines.to_all;
            if (!subject.is_none())
                line += pyutil::log_text(subject);
            log().debug(line);
        }
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception))
            throw;
        log().error(lines.failure + pyutil::log_text(e.value()));
    }
}

nb::object optional_list(nb::handle value, const char *operation, const char *argument) {
    if (!value.is_none() && !PyList_CheckExact(value.ptr()))
        pyutil::raise_argument_type(operation, argument, "list or None", value);
    return nb::borrow(value);
}

// True for None and for an empty list or map: the caller gave nothing, and
// the stored value is sent instead.
bool not_given(nb::handle value) { return value.is_none() || nb::len(value) == 0; }

// The workbook's entry in `table`, or `fallback` when it has none. A stored
// None is sent as None; any other value must be a `PyType` (dict or list), so
// that the IDE is never sent a table entry of the wrong kind.
nb::object stored_entry(const nb::dict &table, nb::handle workbook_id, nb::object fallback,
                        PyTypeObject *type, const char *operation, const char *table_name) {
    PyObject *entry = pyutil::lookup(table, workbook_id);
    if (!entry)
        return fallback;
    if (entry != Py_None && !PyObject_TypeCheck(entry, type)) {
        PyErr_Format(PyExc_TypeError, "%s() found a %s entry of type %s, expected %s", operation,
                     table_name, Py_TYPE(entry)->tp_name, type->tp_name);
        throw nb::python_error();
    }
    return nb::borrow(entry);
}

// The display name recorded for the workbook, or empty text.
nb::object display_name(ConnectionManager &mgr, nb::handle workbook_id) {
    PyObject *name = pyutil::lookup(mgr.client_names, workbook_id);
    return name ? nb::borrow(name) : nb::object(nb::str(""));
}

// The messages, built by plain functions: GCC 12 mishandles braced temporaries
// inside coroutine bodies.

nb::dict modules_message(nb::handle workbook_id, nb::handle modules, nb::handle name) {
    return pyutil::make_message({{"type", nb::str("workbook_connected")},
                                 {"workbook_id", workbook_id},
                                 {"modules", modules},
                                 {"name", name}});
}

nb::dict packages_message(nb::handle workbook_id, nb::handle packages, nb::handle python_paths,
                          nb::handle package_errors) {
    return pyutil::make_message({{"type", nb::str("workbook_packages_update")},
                                 {"workbook_id", workbook_id},
                                 {"packages", packages},
                                 {"python_paths", python_paths},
                                 {"package_errors", package_errors}});
}

nb::dict object_clear_message(nb::handle workbook_id) {
    return pyutil::make_message({{"type", nb::str("object_registry_update")},
                                 {"action", nb::str("clear_all")},
                                 {"workbook_id", workbook_id}});
}

nb::dict console_message(nb::handle text, nb::handle color) {
    nb::dict line = pyutil::make_message({{"type", nb::str("log_to_console")}, {"content", text}});
    if (!color.is_none() && nb::len(color) > 0)
        line["color"] = color;
    return line;
}

constexpr PushLines kModulesLines{"Pushed modules state to IDE websocket for: ",
                                  "Pushed modules state to IDE for: ",
                                  "Error pushing modules state: "};
constexpr PushLines kPackagesLines{"Pushed packages and python paths state to IDE websocket for: ",
                                   "Pushed packages and python paths state to IDE for: ",
                                   "Error pushing packages and python paths state: "};
constexpr PushLines kObjectClearLines{"Pushed object clear to IDE websocket for: ",
                                      "Pushed object clear to IDE for: ",
                                      "Error pushing object clear: "};
constexpr PushLines kConsoleLines{"Pushed console message to IDE websocket",
                                  "Pushed console message to IDE", "Error pushing console message: "};

}  // namespace

Task<> _push_modules(ConnectionManager &mgr, nb::object workbook_id, nb::object modules,
                     nb::object websocket) {
    arg_str(workbook_id, "_push_modules", "workbook_id");
    pyutil::arg_optional_dict(modules, "_push_modules", "modules");
    if (not_given(modules))
        modules = stored_entry(mgr.workbook_modules, workbook_id, nb::dict(), &PyDict_Type,
                               "_push_modules", "workbook_modules");
    nb::object name = display_name(mgr, workbook_id);
    nb::dict message = modules_message(workbook_id, modules, name);
    co_await push_to_ide(mgr, message, websocket, kModulesLines, workbook_id);
}

Task<> _push_packages_and_python_paths(ConnectionManager &mgr, nb::object workbook_id,
                                       nb::object packages,
                                       nb::object python_paths,
                                       nb::object package_errors,
                                       nb::object websocket) {
    const char *operation = "_push_packages_and_python_paths";
    arg_str(workbook_id, operation, "workbook_id");
    optional_list(packages, operation, "packages");
    optional_list(python_paths, operation, "python_paths");
    pyutil::arg_optional_dict(package_errors, operation, "package_errors");
    if (not_given(packages))
        packages = stored_entry(mgr.workbook_packages, workbook_id, nb::list(), &PyList_Type,
                                operation, "workbook_packages");
    if (not_given(python_paths))
        python_paths = stored_entry(mgr.workbook_python_paths, workbook_id, nb::list(), &PyList_Type,
                                    operation, "workbook_python_paths");
    if (not_given(package_errors))
        package_errors = stored_entry(mgr.package_errors, workbook_id, nb::dict(), &PyDict_Type,
                                      operation, "package_errors");
    nb::dict message = packages_message(workbook_id, packages, python_paths, package_errors);
    co_await push_to_ide(mgr, message, websocket, kPackagesLines, workbook_id);
}

Task<> _push_object_clear(ConnectionManager &mgr, nb::object workbook_id, nb::object websocket) {
    arg_str(workbook_id, "_push_object_clear", "workbook_id");
    nb::dict message = object_clear_message(workbook_id);
    co_await push_to_ide(mgr, message, websocket, kObjectClearLines, workbook_id);
}

Task<> _push_message_to_ide_console(ConnectionManager &mgr, nb::object message, nb::object color,
                                    nb::object websocket) {
    arg_str(message, "_push_message_to_ide_console", "message");
    pyutil::arg_optional_str(color, "_push_message_to_ide_console", "color");
    nb::dict line = console_message(message, color);
    nb::object no_workbook = nb::none();
    co_await push_to_ide(mgr, line, websocket, kConsoleLines, no_workbook);
}

void bind_ide_push_methods(ManagerClass &cls) {
    cls.def("_push_modules", coroutine_function(&_push_modules, "_push_modules"),
            pyutil::param("workbook_id"), pyutil::param("modules") = nb::none(),
            pyutil::param("websocket") = nb::none());
    cls.def("_push_packages_and_python_paths",
            coroutine_function(&_push_packages_and_python_paths,
                             "_push_packages_and_python_paths"),
            pyutil::param("workbook_id"), pyutil::param("packages") = nb::none(),
            pyutil::param("python_paths") = nb::none(), pyutil::param("package_errors") = nb::none(),
            pyutil::param("websocket") = nb::none());
    cls.def("_push_object_clear",
            coroutine_function(&_push_object_clear, "_push_object_clear"),
            pyutil::param("workbook_id"), pyutil::param("websocket") = nb::none());
    cls.def("_push_message_to_ide_console",
            coroutine_function(&_push_message_to_ide_console,
                             "_push_message_to_ide_console"),
            pyutil::param("message"), pyutil::param("color") = nb::none(),
            pyutil::param("websocket") = nb::none());
}

}  // namespace quastor
