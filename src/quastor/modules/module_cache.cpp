// The module cache (each workbook's module sources by module name) and the
// requests that save, load and delete one module in the workbook through its
// add-in. The workbook holds the stored copy; the cache is what the kernel,
// the IDE and the published functions are served from.
#include "quastor/modules/module_cache.hpp"

#include "bridge/coroutine_object.hpp"
#include "quastor/core/module_values.hpp"
#include "pyutil/args.hpp"
#include "pyutil/message.hpp"
#include "pyutil/text.hpp"
#include "pyutil/values.hpp"
#include "quastor/core/connection_manager.hpp"
#include "quastor/core/addin_requests.hpp"
#include "quastor/modules/bindings.hpp"

namespace quastor {

using bridge::coroutine_function;
using pyutil::arg_str;

namespace {

// The workbook's module map, created (empty) when it has none.
nb::dict module_map_for_filing(ConnectionManager &mgr, nb::handle workbook_id) {
    // This goes through module_map_of, so an entry that is missing or is not a dict counts as no
    // map and is replaced by a new empty dict filed under the workbook. Writes through the
    // returned dict reach the cache because that dict is the filed object itself.
    nb::object modules = module_map_of(mgr, workbook_id);
    if (!modules.is_none())
        return nb::borrow<nb::dict>(modules);
    nb::dict created;
    mgr.workbook_modules[workbook_id] = created;
    return created;
}

// Raises TypeError with the operation, the expected type and the type found, e.g. "get_module()
// found a cached str of type int, expected str". It never returns, so callers need no value after
// the call.
[[noreturn]] void raise_cached_type(const char *operation, const char *expected, nb::handle given) {
    PyErr_Format(PyExc_TypeError, "%s() found a cached %s of type %s, expected %s", operation,
                 expected, Py_TYPE(given.ptr())->tp_name, expected);
    throw nb::python_error();
}

// Appended piece by piece: GCC 12 reports a false -Wrestrict for `"'" + std::string&&`.
std::string quoted(nb::handle text) {
    std::string result = "'";
    result += pyutil::log_text(text);
    result += '\'';
    return result;
}

}  // namespace

// A missing entry and an entry that is not a dict (None included) both give None, so callers test
// only is_none() before using the map.
nb::object module_map_of(ConnectionManager &mgr, nb::handle workbook_id) {
    PyObject *entry = pyutil::lookup(mgr.workbook_modules, workbook_id);
    if (!entry || !PyDict_Check(entry))
        return nb::none();
    return nb::borrow(entry);
}

// Checks the map's type first, then each pair in iteration order, and reports only the first
// problem: {'a': 'x', 'b': 3} names module 'b' and int. An empty dict has no problem and gives "".
// Subclasses of dict and str pass, since PyDict_Check and PyUnicode_Check accept them.
std::string module_map_problem(nb::handle modules) {
    if (!PyDict_Check(modules.ptr()))
        return std::string("the module map is ") + Py_TYPE(modules.ptr())->tp_name + ", not a map";
    for (auto [name, code] : nb::borrow<nb::dict>(modules)) {
        if (!PyUnicode_Check(name.ptr()))
            return std::string("a module name is ") + Py_TYPE(name.ptr())->tp_name + ", not text";
        if (!PyUnicode_Check(code.ptr()))
            return "the code of module " + quoted(name) + " is " + Py_TYPE(code.ptr())->tp_name +
                   ", not text";
    }
    return "";
}

// All three arguments are checked as text before anything is filed, so a failing check leaves the
// cache untouched. The code replaces any earlier code of the module, and the workbook's map is
// created first when it has none.
void save_module(ConnectionManager &mgr, nb::object workbook_id, nb::object module_name,
                 nb::object code) {
    arg_str(workbook_id, "save_module", "workbook_id");
    arg_str(module_name, "save_module", "module_name");
    arg_str(code, "save_module", "code");
    module_map_for_filing(mgr, workbook_id)[module_name] = code;
    if (log().enabled(pyutil::DEBUG))
        log().debug("Saved module " + quoted(module_name) + " for workbook " + quoted(workbook_id));
}

// Returns false with no change when the workbook has no map or its map lacks the module, and true
// only after a removal. Only the cache is touched, not the workbook.
bool delete_module(ConnectionManager &mgr, nb::object workbook_id, nb::object module_name) {
    arg_str(workbook_id, "delete_module", "workbook_id");
    arg_str(module_name, "delete_module", "module_name");
    nb::object modules = module_map_of(mgr, workbook_id);
    if (modules.is_none() || !pyutil::remove_if_present(modules, module_name))
        return false;
    if (log().enabled(pyutil::DEBUG))
        log().debug("Deleted module " + quoted(module_name) + " from workbook " +
                    quoted(workbook_id));
    return true;
}

// A missing map or module gives None. A cached None passes through as None, while any other
// non-text value raises TypeError.
nb::object get_module(ConnectionManager &mgr, nb::object workbook_id, nb::object module_name) {
    arg_str(workbook_id, "get_module", "workbook_id");
    arg_str(module_name, "get_module", "module_name");
    nb::object modules = module_map_of(mgr, workbook_id);
    if (modules.is_none())
        return nb::none();
    PyObject *code = pyutil::lookup(modules, module_name);
    if (!code)
        return nb::none();
    if (code != Py_None && !PyUnicode_Check(code))
        raise_cached_type("get_module", "str", code);
    return nb::borrow(code);
}

// This reads the raw entry. A missing workbook gives a new empty dict that is not filed, and a
// dict entry is returned as the live map, so the caller's changes reach the cache. None passes
// through, and anything else raises TypeError.
nb::object list_modules(ConnectionManager &mgr, nb::object workbook_id) {
    arg_str(workbook_id, "list_modules", "workbook_id");
    PyObject *entry = pyutil::lookup(mgr.workbook_modules, workbook_id);
    if (!entry)
        return nb::dict();
    if (entry != Py_None && !PyDict_Check(entry))
        raise_cached_type("list_modules", "dict", entry);
    return nb::borrow(entry);
}

// Sends save_module_request with the name and code and awaits the add-in's reply. A failed request
// is logged and gives False. Otherwise the reply's success field (False when absent) is returned
// as the reply gave it.
Task<nb::object> save_module_to_addin(ConnectionManager &mgr, nb::object workbook_id,
                                      nb::object module_name, nb::object code) {
    arg_str(workbook_id, "save_module_to_addin", "workbook_id");
    arg_str(module_name, "save_module_to_addin", "module_name");
    arg_str(code, "save_module_to_addin", "code");
    nb::dict request = pyutil::make_message({{"type", nb::str("save_module_request")},
                                             {"module_name", module_name},
                                             {"code", code}});
    AddinReply answer = co_await ask_addin(mgr, workbook_id, request);
    if (answer.failed()) {
        log().warning("Error saving module to workbook " + pyutil::log_text(workbook_id) + ": " +
                      answer.failure);
        co_return nb::bool_(false);
    }
    nb::object success = pyutil::field(nb::borrow<nb::dict>(answer.reply), "success", Py_False);
    // Only a truthy success writes the cache, so a refused save leaves the cached code as it was.
    if (pyutil::truth(success)) {
        // The code sent is what the workbook now stores; the reply is not read for it.
        module_map_for_filing(mgr, workbook_id)[module_name] = code;
        if (log().enabled(pyutil::DEBUG))
            log().debug("Saved module " + quoted(module_name) + " to workbook: " +
                        pyutil::log_text(workbook_id));
    }
    co_return success;
}

// Sends load_module_request and files the reply's code when it is text. A failed request, a None
// code and a non-text code all give None, and only the text case changes the cache.
Task<nb::object> load_module_from_addin(ConnectionManager &mgr, nb::object workbook_id,
                                        nb::object module_name) {
    arg_str(workbook_id, "load_module_from_addin", "workbook_id");
    arg_str(module_name, "load_module_from_addin", "module_name");
    nb::dict request = pyutil::make_message({{"type", nb::str("load_module_request")},
                                             {"module_name", module_name}});
    AddinReply answer = co_await ask_addin(mgr, workbook_id, request);
    if (answer.failed()) {
        log().warning("Error loading module from workbook " + pyutil::log_text(workbook_id) +
                      ": " + answer.failure);
        co_return nb::none();
    }
    nb::object code = pyutil::field(nb::borrow<nb::dict>(answer.reply), "code");
    if (code.is_none())
        co_return code;
    // Only text enters the cache: anything else would reach the kernel and
    // the IDE as a module's source.
    if (!PyUnicode_Check(code.ptr())) {
        log().warning("Ignored module " + quoted(module_name) + " loaded from workbook " +
                      pyutil::log_text(workbook_id) + ": its code is " +
                      Py_TYPE(code.ptr())->tp_name + ", not text");
        co_return nb::none();
    }
    // Filing creates the workbook's map when it has none, so loading a single module can start
    // that workbook's cache.
    module_map_for_filing(mgr, workbook_id)[module_name] = code;
    if (log().enabled(pyutil::DEBUG))
        log().debug("Loaded module " + quoted(module_name) + " from workbook: " +
                    pyutil::log_text(workbook_id));
    co_return code;
}

// A failed request gives False with a warning. Only a truthy success removes the module from the
// cache, and a module or map that is already absent is no error.
Task<nb::object> delete_module_from_addin(ConnectionManager &mgr, nb::object workbook_id,
                                          nb::object module_name) {
    arg_str(workbook_id, "delete_module_from_addin", "workbook_id");
    arg_str(module_name, "delete_module_from_addin", "module_name");
    nb::dict request = pyutil::make_message({{"type", nb::str("delete_module_request")},
                                             {"module_name", module_name}});
    AddinReply answer = co_await ask_addin(mgr, workbook_id, request);
    if (answer.failed()) {
        log().warning("Error deleting module from workbook " + pyutil::log_text(workbook_id) +
                      ": " + answer.failure);
        co_return nb::bool_(false);
    }
    nb::object success = pyutil::field(nb::borrow<nb::dict>(answer.reply), "success", Py_False);
    if (pyutil::truth(success)) {
        nb::object modules = module_map_of(mgr, workbook_id);
        if (!modules.is_none())
            pyutil::remove_if_present(modules, module_name);
        if (log().enabled(pyutil::DEBUG))
            log().debug("Deleted module " + quoted(module_name) + " from workbook: " +
                        pyutil::log_text(workbook_id));
    }
    co_return success;
}

// The modules field defaults to an empty dict, so a reply without it replaces the cache with an
// empty map. A failed request or a reply that fails module_map_problem leaves the cache alone.
Task<nb::object> request_modules_from_addin(ConnectionManager &mgr, nb::object workbook_id) {
    arg_str(workbook_id, "request_modules_from_addin", "workbook_id");
    nb::dict request = pyutil::make_message({{"type", nb::str("get_modules_request")}});
    AddinReply answer = co_await ask_addin(mgr, workbook_id, request);
    if (answer.failed()) {
        log().warning("Error fetching modules from workbook " + pyutil::log_text(workbook_id) +
                      ": " + answer.failure);
        co_return nb::dict();
    }
    nb::object modules = pyutil::field(nb::borrow<nb::dict>(answer.reply), "modules", nb::dict());
    // The cache holds only module texts: a reply that would put anything else
    // there is refused whole, and the workbook keeps the modules it had.
    std::string problem = module_map_problem(modules);
    if (!problem.empty()) {
        log().warning("Ignored the modules from workbook " + pyutil::log_text(workbook_id) +
                      ": " + problem);
        co_return nb::dict();
    }
    // The reply's dict itself is filed, so the returned object and the cached map are one object.
    mgr.workbook_modules[workbook_id] = modules;
    if (log().enabled(pyutil::DEBUG))
        log().debug("Fetched " + std::to_string(nb::len(modules)) + " modules from workbook: " +
                    pyutil::log_text(workbook_id));
    co_return modules;
}

// The map is filed without checking its contents and replaces any earlier map. None becomes a new
// empty dict, so module_map_of finds a dict rather than None.
void file_addin_modules(ConnectionManager &mgr, nb::handle workbook_id, nb::object modules) {
    mgr.workbook_modules[workbook_id] = modules.is_none() ? nb::object(nb::dict()) : modules;
}

// Each function becomes a method of the manager class under the same name. The four add-in
// requests are wrapped with coroutine_function, each given its Python name.
void bind_module_cache_methods(ManagerClass &cls) {
    cls.def("save_module", &save_module, pyutil::param("workbook_id"),
            pyutil::param("module_name"), pyutil::param("code"));
    cls.def("delete_module", &delete_module, pyutil::param("workbook_id"),
            pyutil::param("module_name"));
    cls.def("get_module", &get_module, pyutil::param("workbook_id"),
            pyutil::param("module_name"));
    cls.def("list_modules", &list_modules, pyutil::param("workbook_id"));
    cls.def("save_module_to_addin",
            coroutine_function(&save_module_to_addin, "save_module_to_addin"),
            pyutil::param("workbook_id"), pyutil::param("module_name"), pyutil::param("code"));
    cls.def("load_module_from_addin",
            coroutine_function(&load_module_from_addin, "load_module_from_addin"),
            pyutil::param("workbook_id"), pyutil::param("module_name"));
    cls.def("delete_module_from_addin",
            coroutine_function(&delete_module_from_addin, "delete_module_from_addin"),
            pyutil::param("workbook_id"), pyutil::param("module_name"));
    cls.def("request_modules_from_addin",
            coroutine_function(&request_modules_from_addin, "request_modules_from_addin"),
            pyutil::param("workbook_id"));
}

}  // namespace quastor
