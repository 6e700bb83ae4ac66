// Loading the broker module runs its set-up once per process: it binds the
// outside components, creates the module values and the single `manager`,
// builds MESSAGE_HANDLERS and hands the package module what its handlers need.
#include <nanobind/nanobind.h>

#include "bridge/coroutine_object.hpp"
#include "pyutil/args.hpp"
#include "quastor/calls/bindings.hpp"
#include "quastor/core/bindings.hpp"
#include "quastor/core/connection_manager.hpp"
#include "quastor/core/dispatch.hpp"
#include "quastor/core/dispatch_table.hpp"
#include "quastor/core/host_functions.hpp"
#include "quastor/core/module_values.hpp"
#include "quastor/core/validation.hpp"
#include "quastor/events/bindings.hpp"
#include "quastor/ide/bindings.hpp"
#include "quastor/kernels/bindings.hpp"
#include "quastor/modules/bindings.hpp"
#include "quastor/packages/bindings.hpp"
#include "quastor/workbooks/bindings.hpp"

namespace nb = nanobind;

namespace quastor {

namespace {

PyInterpreterState *loading_interpreter = nullptr;
bool set_up = false;

void bind(nb::module_ &m, const char *name, nb::handle value) { m.attr(name) = value; }

nb::object import_sibling(nb::module_ &m, const char *name) {
    nb::object import_module = nb::module_::import_("importlib").attr("import_module");
    std::string package = nb::borrow<nb::str>(m.attr("__name__")).c_str();
    size_t dot = package.rfind('.');
    if (dot == std::string::npos)
        return import_module(nb::str((std::string("vexolt_master.business_layer.") + name).c_str()));
    return import_module(nb::str((std::string(".") + name).c_str()), nb::str(package.substr(0, dot).c_str()));
}

nb::object import_logging_config(nb::module_ &m) {
    nb::object import_module = nb::module_::import_("importlib").attr("import_module");
    std::string package = nb::borrow<nb::str>(m.attr("__name__")).c_str();
    // Two levels up from vexolt_master.business_layer.quastor.
    size_t last = package.rfind('.');
    size_t second = last == std::string::npos ? std::string::npos : package.rfind('.', last - 1);
    if (second == std::string::npos)
        return import_module("vexolt_master.logging_config");
    return import_module("..logging_config", nb::str(package.substr(0, last).c_str()));
}

// The host runtime modules, declaration names and outside components.
void bind_outside_components(nb::module_ &m) {
    for (const char *name : {"asyncio", "ast", "hashlib", "json", "keyword", "logging", "re",
                             "signal", "subprocess", "sys", "os", "time", "uuid", "base64"})
        bind(m, name, nb::module_::import_(name));
    nb::module_::import_("urllib.parse");
    bind(m, "urllib", nb::module_::import_("urllib"));
    bind(m, "Path", nb::module_::import_("pathlib").attr("Path"));
    nb::object typing = nb::module_::import_("typing");
    for (const char *name : {"Dict", "Optional", "Tuple", "List", "Union"})
        bind(m, name, typing.attr(name));
    bind(m, "Callable", nb::module_::import_("collections.abc").attr("Callable"));
    bind(m, "WebSocketState", nb::module_::import_("starlette.websockets").attr("WebSocketState"));
    nb::object fastapi = nb::module_::import_("fastapi");
    bind(m, "WebSocket", fastapi.attr("WebSocket"));
    bind(m, "WebSocketDisconnect", fastapi.attr("WebSocketDisconnect"));

    nb::object packages = import_sibling(m, "packages");
    bind(m, "PackageManager", packages.attr("PackageManager"));
    bind(m, "init_handlers", packages.attr("init_handlers"));
    for (const char *name :
         {"handle_package_install_request", "handle_get_package_versions_request",
          "handle_get_package_extras_request", "handle_get_package_info_request",
          "handle_add_workbook_package", "handle_remove_workbook_package",
          "handle_update_workbook_package", "handle_restore_workbook_packages",
          "handle_update_package_status", "handle_reorder_workbook_packages",
          "handle_install_workbook_packages", "handle_get_workbook_packages",
          "handle_get_resolved_deps", "handle_update_python_paths"})
        bind(m, name, packages.attr(name));
    nb::object resolver = import_sibling(m, "dependency_resolver");
    bind(m, "DependencyResolver", resolver.attr("DependencyResolver"));
    bind(m, "PackageSpec", resolver.attr("PackageSpec"));
    nb::object inspector = import_sibling(m, "inspector_launcher");
    for (const char *name : {"launch_inspector", "terminate_inspector", "is_inspector_running"})
        bind(m, name, inspector.attr(name));
    bind(m, "SettingsManager", import_sibling(m, "settings_manager").attr("SettingsManager"));
    bind(m, "IDEProcessManager", import_sibling(m, "ide_manager").attr("IDEProcessManager"));
    bind(m, "get_logger", import_logging_config(m).attr("get_logger"));
}

using bridge::coroutine_function;

// Binds a C++ coroutine function under its own name.
#define VEXOLT_ASYNC(m, fn, ...) (m).def(#fn, coroutine_function(&fn, #fn) __VA_OPT__(,) __VA_ARGS__)

void bind_utilities(nb::module_ &m) {
    m.def("validate_python_identifier", &validate_python_identifier, pyutil::param("name"));
    m.def("validate_client_id", &validate_client_id, pyutil::param("client_id"));
    bind_code_utilities(m);
}

// ResultBatcher first: the manager's constructor makes one. Then the manager
// with its core operations, and each feature's operations on it.
void bind_state_classes(nb::module_ &m) {
    bind_result_batcher(m);
    ConnectionManager::publish_chunk_limits(m);
    PeerSends::publish_limits(m);
    ManagerClass cls = bind_connection_manager(m);
    publish_addin_request_timeout(m);
    bind_kernel_process_methods(cls);
    bind_module_cache_methods(cls);
    bind_addin_function_list_methods(cls);
    bind_package_request_methods(cls);
    bind_event_registry_methods(cls);
    bind_event_view_methods(cls);
    bind_published_function_methods(cls);
    bind_ide_push_methods(cls);
}

// The message handlers, which MESSAGE_HANDLERS names.
void bind_handlers(nb::module_ &m) {
    VEXOLT_ASYNC(m, _try_handle_response, pyutil::param("message"));
    bind_reply_handlers(m);
    bind_addin_relay_handlers(m);
    bind_kernel_control_handlers(m);
    bind_execution_handlers(m);
    bind_kernel_batch_handlers(m);
    bind_kernel_output_handlers(m);
    bind_kernel_result_handlers(m);
    bind_module_sync_request_handlers(m);
    bind_ide_module_handlers(m);
    bind_inspector_handlers(m);
    bind_process_control_handlers(m);
    bind_addin_function_list_handlers(m);
    bind_addin_package_list_handlers(m);
    bind_streaming_handlers(m);
    bind_addin_event_report_handlers(m);
    bind_workbook_name_handlers(m);
    bind_log_entry_handlers(m);
    bind_editor_debug_handlers(m);
    bind_event_manager_handlers(m);
    bind_ide_published_function_handlers(m);
    bind_settings_handlers(m);
}

void bind_host_and_workbook_operations(nb::module_ &m) {
    VEXOLT_ASYNC(m, startup_event);
    VEXOLT_ASYNC(m, shutdown_event);
    VEXOLT_ASYNC(m, bulk_message, pyutil::param("base64_message"));
    VEXOLT_ASYNC(m, websocket_endpoint, pyutil::param("websocket"), pyutil::param("client_type"),
                 pyutil::param("client_id"));
    VEXOLT_ASYNC(m, handle_message, pyutil::param("client_type"), pyutil::param("client_id"),
                 pyutil::param("message"));
    bind_workbook_info(m);
    bind_event_formats(m);
    bind_connect_time(m);
    bind_kernel_module_pushes(m);
    bind_python_paths(m);
    bind_code_sync(m);
    bind_package_workflow(m);
}

void bind_http_and_configuration(nb::module_ &m) {
    VEXOLT_ASYNC(m, root);
    VEXOLT_ASYNC(m, get_connections);
    m.def("set_port", &set_port, pyutil::param("port"));
    m.def("initialize_ide_manager", &initialize_ide_manager, pyutil::param("server_port"),
          pyutil::param("watchdog_port"), pyutil::param("auth_token"), pyutil::param("docs_port"));
}

#undef VEXOLT_ASYNC

// What the features do when peers connect and leave, in the order the steps
// run: a kernel's going forgets its synced hashes before its calls and
// streams are answered; a departing add-in's kernel is terminated before the
// IDEs hear that the workbook left.
void register_peer_work() {
    register_code_sync_clean_up();
    register_call_clean_up();
    register_event_clean_up();
    register_kernel_departures();
    register_workbook_departures();
    register_connect_work();
}

// The order matters where one part reads what an earlier one made: the logger
// before anything logs, ResultBatcher before the manager, the handlers before
// MESSAGE_HANDLERS names them, and the package manager and the installation
// workflow before init_handlers hands them to the package module.
void run_setup(nb::module_ &m) {
    // The manager, its tables and the module live as long as the process.
    nb::set_leak_warnings(false);
    set_module(m);
    bind_outside_components(m);
    nb::object logger = m.attr("get_logger")(m.attr("__name__"));
    bind(m, "logger", logger);
    set_logger(logger);

    m.attr("MAX_MESSAGE_SIZE") = 1048576;  // interface value, read by no operation
    m.attr("CHUNK_SIZE") = 65536;
    m.attr("CHUNK_HEADER_TYPE") = "chunk";  // interface value, read by no operation
    nb::object re = m.attr("re");
    // Interface values; the validators check ids and names in C++.
    m.attr("VALID_ID_PATTERN") = re.attr("compile")("^[a-zA-Z0-9_-]+$");
    m.attr("VALID_PYTHON_IDENTIFIER_PART") = re.attr("compile")("^[a-zA-Z_][a-zA-Z0-9_]*$");
    load_python_keywords();

    bridge::init_coroutine_type(m);
    register_peer_work();
    bind_utilities(m);
    bind_state_classes(m);
    m.attr("manager") = m.attr("ConnectionManager")();

    nb::object base_dir = m.attr("Path").attr("home")() / nb::str(".vexolt");
    m.attr("base_dir") = base_dir;
    m.attr("settings_manager") = m.attr("SettingsManager")(nb::arg("base_dir") = base_dir);
    m.attr("package_manager") = m.attr("PackageManager")(
        nb::arg("base_dir") = nb::str(base_dir), nb::arg("settings_manager") = m.attr("settings_manager"));
    m.attr("ide_manager") = nb::none();

    bind_handlers(m);
    m.attr("kernel_handles") = nb::dict();  // interface value, read by no operation
    m.attr("MESSAGE_HANDLERS") = build_message_handlers();
    bind_host_and_workbook_operations(m);
    m.attr("init_handlers")(m.attr("manager"), m.attr("package_manager"),
                            m.attr("handle_workbook_packages_install"));
    bind_http_and_configuration(m);
    m.attr("_port") = 8000;
}

int exec_module(PyObject *module) {
    PyInterpreterState *interpreter = PyInterpreterState_Get();
    if (loading_interpreter && loading_interpreter != interpreter) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.");
        return -1;
    }
    if (set_up) {
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'quastor' has already been imported. Re-initialisation is not supported.");
        return -1;
    }
    nanobind::detail::nb_module_exec(NB_DOMAIN_STR, module);
    loading_interpreter = interpreter;
    try {
        nb::module_ m = nb::borrow<nb::module_>(module);
        run_setup(m);
        set_up = true;
        return 0;
    } catch (nb::python_error &e) {
        e.restore();  // the set-up's own exception reaches the import unchanged
    } catch (const nb::builtin_exception &e) {
        PyErr_SetString(PyExc_ImportError, e.what());
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_ImportError, e.what());
    }
    return -1;
}

// Multi-phase initialisation: the runtime creates the module, then runs
// exec_module, which performs the set-up.
PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, (void *) exec_module},
    {0, nullptr},
};

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT, "quastor", nullptr, 0, nullptr, module_slots, nullptr, nullptr,
    nanobind::detail::nb_module_free,
};

}  // namespace

}  // namespace quastor

extern "C" NB_EXPORT PyObject *PyInit_quastor(void) {
    return PyModuleDef_Init(&quastor::module_definition);
}
