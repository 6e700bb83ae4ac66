// Requests for what a workbook holds: its modules, published functions,
// packages and search paths, and event configuration, each asked of the
// workbook's add-in when it connects.
#include "quastor/core/addin_requests.hpp"

#include "bridge/coroutine_object.hpp"
#include "quastor/core/module_values.hpp"
#include "pyutil/args.hpp"
#include "pyutil/message.hpp"
#include "pyutil/text.hpp"
#include "quastor/core/connection_manager.hpp"
#include "quastor/modules/module_cache.hpp"

namespace quastor {

using bridge::coroutine_method;
using pyutil::arg_str;

namespace {

constexpr double default_addin_timeout = 10.0;

nb::dict request_of_type(const char *type) { return pyutil::make_message({{"type", nb::str(type)}}); }

std::string count_of(nb::handle value) { return std::to_string(nb::len(value)); }

// The value under `key`, or a new empty map when it is absent or false.
nb::object map_or_empty(const nb::dict &reply, const char *key) {
    nb::object value = pyutil::field(reply, key, nb::none());
    return pyutil::arg_truth(value) ? value : nb::object(nb::dict());
}

}  // namespace

double addin_request_timeout() {
    PyObject *value = PyDict_GetItemString(PyModule_GetDict(module().ptr()), "ADDIN_REQUEST_TIMEOUT");
    if (!value || !(PyFloat_Check(value) || PyLong_Check(value)))
        return default_addin_timeout;
    return pyutil::arg_float(value, "addin_request_timeout", "ADDIN_REQUEST_TIMEOUT");
}

Task<AddinReply> ask_addin(ConnectionManager &mgr, nb::object workbook_id, nb::object request) {
    AddinReply result{nb::none(), {}};
    try {
        result.reply = co_await mgr.send_and_wait_response(
            nb::str("addin"), workbook_id, request, nb::float_(addin_request_timeout()));
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_TimeoutError) && !e.matches(PyExc_ConnectionError))
            throw;
        result.reply = nb::none();
        result.failure = pyutil::log_text(e.value());
    }
    co_return result;
}

Task<nb::object> ConnectionManager::request_modules_from_addin(nb::object workbook_id) {
    arg_str(workbook_id, "request_modules_from_addin", "workbook_id");
    AddinReply answer = co_await ask_addin(*this, workbook_id, request_of_type("get_modules_request"));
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
    workbook_modules[workbook_id] = modules;
    if (log().enabled(pyutil::DEBUG))
        log().debug("Fetched " + count_of(modules) + " modules from workbook: " +
                    pyutil::log_text(workbook_id));
    co_return modules;
}

Task<nb::object> ConnectionManager::request_functions_from_addin(nb::object workbook_id) {
    arg_str(workbook_id, "request_functions_from_addin", "workbook_id");
    AddinReply answer = co_await ask_addin(*this, workbook_id, request_of_type("get_functions_request"));
    if (answer.failed()) {
        log().warning("Error requesting functions from addin for workbook " +
                      pyutil::log_text(workbook_id) + ": " + answer.failure);
        co_return nb::none();
    }
    nb::object functions = pyutil::field(nb::borrow<nb::dict>(answer.reply), "functions", nb::list());
    log().info("Received " + count_of(functions) + " functions from addin for workbook " +
               pyutil::log_text(workbook_id));
    if (!PyList_Check(functions.ptr())) {
        PyErr_Format(PyExc_TypeError, "request_functions_from_addin() result must be list, not %s",
                     Py_TYPE(functions.ptr())->tp_name);
        throw nb::python_error();
    }
    co_return functions;
}

Task<nb::object> ConnectionManager::request_packages_from_addin(nb::object workbook_id) {
    arg_str(workbook_id, "request_packages_from_addin", "workbook_id");
    AddinReply answer = co_await ask_addin(*this, workbook_id, request_of_type("get_packages_request"));
    if (answer.failed()) {
        log().warning("Error requesting packages from addin for workbook " +
                      pyutil::log_text(workbook_id) + ": " + answer.failure);
        co_return nb::none();
    }
    nb::dict reply = nb::borrow<nb::dict>(answer.reply);
    nb::object packages = pyutil::field(reply, "packages", nb::list());
    nb::object python_paths = pyutil::field(reply, "python_paths", nb::list());
    log().info("Received " + count_of(packages) + " packages and " + count_of(python_paths) +
               " python paths from addin for workbook " + pyutil::log_text(workbook_id));
    co_return pyutil::make_message({{"packages", packages}, {"python_paths", python_paths}});
}

Task<nb::object> ConnectionManager::request_events_info_from_addin(nb::object workbook_id) {
    arg_str(workbook_id, "request_events_info_from_addin", "workbook_id");
    AddinReply answer = co_await ask_addin(*this, workbook_id, request_of_type("get_events_request"));
    if (answer.failed()) {
        log().warning("Error requesting events from addin for workbook " +
                      pyutil::log_text(workbook_id) + ": " + answer.failure);
        co_return nb::none();
    }
    nb::dict reply = nb::borrow<nb::dict>(answer.reply);
    nb::object registered = map_or_empty(reply, "events_registered");
    nb::object com_registered = map_or_empty(reply, "com_events_registered");
    nb::object definition = map_or_empty(reply, "events_definition");
    nb::object tree = map_or_empty(reply, "events_tree");
    log().info("Received " + count_of(registered) + " events_registered and " +
               count_of(definition) + " events_definition and " + count_of(tree) +
               " events_tree from addin for workbook " + pyutil::log_text(workbook_id));
    co_return pyutil::make_message({{"events_registered", registered},
                                    {"com_events_registered", com_registered},
                                    {"events_definition", definition},
                                    {"events_tree", tree}});
}

void bind_addin_requests(ManagerClass &cls) {
    // The time-out of every request to an add-in lives in the module, where
    // it can be changed (read again at each request).
    set_module_value("ADDIN_REQUEST_TIMEOUT", nb::float_(default_addin_timeout));

#define VEXOLT_REQUEST(name)                                                                   \
    cls.def(#name, coroutine_method(&ConnectionManager::name, #name), nb::arg("workbook_id").none())
    VEXOLT_REQUEST(request_modules_from_addin);
    VEXOLT_REQUEST(request_functions_from_addin);
    VEXOLT_REQUEST(request_packages_from_addin);
    VEXOLT_REQUEST(request_events_info_from_addin);
#undef VEXOLT_REQUEST
}

}  // namespace quastor
