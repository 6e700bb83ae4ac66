// Published spreadsheet functions: each workbook's list of entries, sent to
// the workbook's add-in with every function's parameters (so the spreadsheet
// can register it) and shown to the IDEs as stored.
#include "quastor/modules/published_functions.hpp"

#include "bridge/coroutine_object.hpp"
#include "quastor/core/connection_manager.hpp"
#include "quastor/modules/bindings.hpp"
#include "quastor/core/code_utils.hpp"
#include "quastor/core/module_values.hpp"
#include "pyutil/args.hpp"
#include "pyutil/message.hpp"
#include "pyutil/text.hpp"
#include "pyutil/values.hpp"
#include "quastor/modules/module_cache.hpp"

namespace quastor {

using bridge::coroutine_function;
using bridge::Task;
using pyutil::arg_str;

namespace {

// Accepts None or an exact list (a list subclass is refused) and raises the argument type error
// otherwise. The value is returned unchanged.
nb::object optional_list(nb::handle value, const char *operation, const char *argument) {
    if (!value.is_none() && !PyList_CheckExact(value.ptr()))
        pyutil::raise_argument_type(operation, argument, "list or None", value);
    return nb::borrow(value);
}

// The workbook's stored entries, or a new empty list when it has none.
nb::object stored_functions(ConnectionManager &mgr, nb::handle workbook_id) {
    // A missing entry and a stored None both give a new, unfiled empty list, so a push with
    // nothing stored sends an empty list.
    PyObject *stored = pyutil::lookup(mgr.published_functions, workbook_id);
    if (!stored || stored == Py_None)
        return nb::list();
    return nb::borrow(stored);
}

// Only an exact str passes, so a str subclass counts as not text here, unlike the module cache's
// checks.
bool is_text(nb::handle value) { return PyUnicode_CheckExact(value.ptr()); }

// The record the add-in gets for one entry, or None when the entry cannot be
// registered: it is not a map, or its names or its module's cached source are
// missing or not text.
nb::object addin_record(nb::handle entry, nb::handle modules) {
    if (!PyDict_Check(entry.ptr()))
        return nb::none();
    nb::dict func = nb::borrow<nb::dict>(entry);
    // Missing names default to "" and an empty name fails the truth test, so an entry holding only
    // {'module_name': 'm'} gives None.
    nb::object module_name = pyutil::field(func, "module_name", nb::str(""));
    nb::object function_name = pyutil::field(func, "function_name", nb::str(""));
    if (!pyutil::truth(module_name) || !pyutil::truth(function_name) ||
        !is_text(module_name) || !is_text(function_name))
        return nb::none();
    // A module absent from the cache, or a workbook with no map, leaves the code as "", which is
    // text. Such an entry is still sent, with parameters read from empty source, while a cached
    // non-text value gives None.
    nb::object code = nb::str("");
    if (!modules.is_none()) {
        PyObject *cached = pyutil::lookup(modules, module_name);
        if (cached)
            code = nb::borrow(cached);
    }
    if (!is_text(code))
        return nb::none();
    nb::list parameters = extract_function_parameters(code, function_name);
    // Optional fields get defaults here: excel_name "", dimension "Scalar" and streaming False.
    return pyutil::make_message({{"module", module_name},
                                 {"function", function_name},
                                 {"excel_name", pyutil::field(func, "excel_name", nb::str(""))},
                                 {"parameters", parameters},
                                 {"dimension", pyutil::field(func, "dimension", nb::str("Scalar"))},
                                 {"streaming", pyutil::field(func, "streaming", Py_False)}});
}

}  // namespace

// The object is filed as given, with no type check, so later changes to the caller's list show in
// the stored one.
void set_published_functions(ConnectionManager &mgr, nb::handle workbook_id, nb::handle entries) {
    mgr.published_functions[workbook_id] = entries;
}

// Only the presence of the three keys is checked, not their values. A non-dict argument raises
// through arg_dict.
bool _validate_function_entry(ConnectionManager &, nb::object func) {
    nb::dict entry = pyutil::arg_dict(func, "_validate_function_entry", "func");
    return entry.contains("module_name") && entry.contains("function_name") &&
           entry.contains("excel_name");
}

// The list is stored before either push. The add-in push finishes before the IDE push starts, and
// each push logs and drops its own ordinary exceptions, so a failed add-in push does not stop the
// IDE push.
Task<> update_published_functions(ConnectionManager &mgr, nb::object workbook_id,
                                  nb::object functions) {
    arg_str(workbook_id, "handle_update_published_functions", "workbook_id");
    pyutil::arg_list(functions, "handle_update_published_functions", "functions");
    log().info("Updating published functions for workbook: " + pyutil::log_text(workbook_id) +
               ", count: " + std::to_string(nb::len(functions)));
    set_published_functions(mgr, workbook_id, functions);
    co_await _push_custom_functions_to_addin(mgr, workbook_id, functions);
    co_await _push_published_functions_state(mgr, workbook_id, functions);
}

Task<> _push_custom_functions_to_addin(ConnectionManager &mgr, nb::object workbook_id,
                                       nb::object functions) {
    arg_str(workbook_id, "_push_custom_functions_to_addin", "workbook_id");
    optional_list(functions, "_push_custom_functions_to_addin", "functions");
    // An empty list counts as no list here, so the stored list is pushed instead. After
    // update_published_functions, that stored list is the same empty list.
    if (functions.is_none() || nb::len(functions) == 0)
        functions = stored_functions(mgr, workbook_id);
    nb::object modules = module_map_of(mgr, workbook_id);

    // Nothing suspends while the records are built, so the entries and the
    // module sources are read as they are at this moment.
    nb::list records;
    // Entries that cannot be registered are logged and skipped, so one bad entry does not keep the
    // others from the add-in.
    for (nb::handle entry : functions) {
        nb::object record = addin_record(entry, modules);
        if (record.is_none()) {
            log().warning("Skipping function with missing module_name or function_name: " +
                          pyutil::log_text(entry));
            continue;
        }
        records.append(record);
    }
    nb::dict message = pyutil::make_message({{"type", nb::str("sync_custom_functions")},
                                             {"functions", records}});
    try {
        co_await mgr.send_to_addin(workbook_id, message);
        if (log().enabled(pyutil::DEBUG))
            log().debug("Pushed custom functions to Add-in for: " + pyutil::log_text(workbook_id));
    } catch (nb::python_error &e) {
        // Exceptions deriving from Exception are logged and dropped. Others, such as asyncio's
        // cancellation, propagate to the caller.
        if (!e.matches(PyExc_Exception))
            throw;
        log().error("Error pushing custom functions to Add-in: " + pyutil::log_text(e.value()));
    }
}

Task<> _push_published_functions_state(ConnectionManager &mgr, nb::object workbook_id,
                                       nb::object functions,
                                       nb::object websocket) {
    arg_str(workbook_id, "_push_published_functions_state", "workbook_id");
    optional_list(functions, "_push_published_functions_state", "functions");
    // Only None selects the stored list here, so an empty list is sent as it is, unlike in the
    // add-in push.
    if (functions.is_none())
        functions = stored_functions(mgr, workbook_id);
    nb::dict message = pyutil::make_message({{"type", nb::str("published_functions_state")},
                                             {"workbook_id", workbook_id},
                                             {"functions", functions}});
    try {
        // A given websocket alone receives the state through peer_sends; otherwise the state is
        // broadcast to the "ide" group.
        if (!websocket.is_none()) {
            co_await mgr.peer_sends.send(websocket, message);
            if (log().enabled(pyutil::DEBUG))
                log().debug("Pushed published functions state to IDE websocket for: " +
                            pyutil::log_text(workbook_id));
        } else {
            co_await mgr.broadcast(nb::str("ide"), message);
            if (log().enabled(pyutil::DEBUG))
                log().debug("Pushed published functions state to IDE for: " +
                            pyutil::log_text(workbook_id));
        }
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception))
            throw;
        log().error("Error pushing published functions state: " + pyutil::log_text(e.value()));
    }
}

// The None defaults let Python callers leave out functions and websocket, in line with the C++
// defaults.
void bind_published_function_methods(ManagerClass &cls) {
    cls.def("_validate_function_entry", &_validate_function_entry,
            pyutil::param("func"));
    cls.def("handle_update_published_functions",
            coroutine_function(&update_published_functions,
                             "handle_update_published_functions"),
            pyutil::param("workbook_id"), pyutil::param("functions"));
    cls.def("_push_custom_functions_to_addin",
            coroutine_function(&_push_custom_functions_to_addin,
                             "_push_custom_functions_to_addin"),
            pyutil::param("workbook_id"), pyutil::param("functions") = nb::none());
    cls.def("_push_published_functions_state",
            coroutine_function(&_push_published_functions_state,
                             "_push_published_functions_state"),
            pyutil::param("workbook_id"), pyutil::param("functions") = nb::none(),
            pyutil::param("websocket") = nb::none());
}

}  // namespace quastor
