// Loading the broker module runs its set-up once per process: it binds the
// outside components, creates the module values and the single `manager`,
// builds MESSAGE_HANDLERS and hands the package module what its handlers need.
#include <nanobind/nanobind.h>

#include "bridge/coroutine_object.hpp"
#include "pyutil/args.hpp"
#include "pyutil/module_setup.hpp"
#include "pyutil/module_values.hpp"
#include "quastor/calls/bindings.hpp"
#include "quastor/core/bindings.hpp"
#include "quastor/core/connection_manager.hpp"
#include "quastor/core/dispatch.hpp"
#include "quastor/core/dispatch_table.hpp"
#include "quastor/core/host_functions.hpp"
#include "quastor/core/module_values.hpp"
#include "quastor/core/read_pacing.hpp"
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

// Where the product's modules live when the broker is loaded outside its
// package (a module name without the package's parts).
constexpr const char *kBusinessLayerPackage = "vexolt_master.business_layer";
constexpr const char *kProductPackage = "vexolt_master";

void bind(nb::module_ &m, const char *name, nb::handle value) { m.attr(name) = value; }

// A module of the business layer, beside this one.
nb::object business_layer_module(nb::module_ &m, const char *name) {
    return pyutil::import_relative(m, name, 1, kBusinessLayerPackage);
}

// Binds a C++ coroutine function under `name`; calling it gives a coroutine object.
template <typename F, typename... Extra>
void def_coroutine(nb::module_ &m, const char *name, F function, const Extra &...extra) {
    m.def(name, bridge::coroutine_function(function, name), extra...);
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

    nb::object packages = business_layer_module(m, "packages");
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
    nb::object resolver = business_layer_module(m, "dependency_resolver");
    bind(m, "DependencyResolver", resolver.attr("DependencyResolver"));
    bind(m, "PackageSpec", resolver.attr("PackageSpec"));
    nb::object inspector = business_layer_module(m, "inspector_launcher");
    for (const char *name : {"launch_inspector", "terminate_inspector", "is_inspector_running"})
        bind(m, name, inspector.attr(name));
    bind(m, "SettingsManager", business_layer_module(m, "settings_manager").attr("SettingsManager"));
    bind(m, "IDEProcessManager", business_layer_module(m, "ide_manager").attr("IDEProcessManager"));
    // The product's logging configuration lives at the top of the product
    // package, two levels above vexolt_master.business_layer.quastor.
    nb::object logging_config = pyutil::import_relative(m, "logging_config", 2, kProductPackage);
    bind(m, "get_logger", logging_config.attr("get_logger"));
}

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
    publish_read_limit(m);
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
    def_coroutine(m, "_try_handle_response", &_try_handle_response, pyutil::param("message"));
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
    def_coroutine(m, "startup_event", &startup_event);
    def_coroutine(m, "shutdown_event", &shutdown_event);
    def_coroutine(m, "bulk_message", &bulk_message, pyutil::param("base64_message"));
    def_coroutine(m, "websocket_endpoint", &websocket_endpoint, pyutil::param("websocket"),
                  pyutil::param("client_type"), pyutil::param("client_id"));
    def_coroutine(m, "handle_message", &handle_message, pyutil::param("client_type"),
                  pyutil::param("client_id"), pyutil::param("message"));
    note_own_handle_message(m.attr("handle_message"));
    bind_workbook_info(m);
    bind_event_formats(m);
    bind_connect_time(m);
    bind_kernel_module_pushes(m);
    bind_python_paths(m);
    bind_code_sync(m);
    bind_package_workflow(m);
}

void bind_http_and_configuration(nb::module_ &m) {
    def_coroutine(m, "root", &root);
    def_coroutine(m, "get_connections", &get_connections);
    m.def("set_port", &set_port, pyutil::param("port"));
    m.def("initialize_ide_manager", &initialize_ide_manager, pyutil::param("server_port"),
          pyutil::param("watchdog_port"), pyutil::param("auth_token"), pyutil::param("docs_port"));
}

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
// before anything logs, ResultBatcher before the manager (whose constructor
// makes one), the handlers before MESSAGE_HANDLERS names them, and the package
// manager and the installation workflow before init_handlers hands them to the
// package module.
void build_module(nb::module_ &m) {
    bind_outside_components(m);
    bind(m, "logger", m.attr("get_logger")(m.attr("__name__")));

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

void set_up(nb::module_ &m) {
    set_module(m);
    try {
        build_module(m);
    } catch (...) {
        // The import fails: nothing of ours may keep the half-made module,
        // its manager and its outside components alive.
        forget_module();
        throw;
    }
}

// Runs set_up once per process, in one interpreter; the manager, its tables
// and the module then live as long as the process.
pyutil::ModuleDefinition definition("quastor", &set_up);

}  // namespace

}  // namespace quastor

extern "C" NB_EXPORT PyObject *PyInit_quastor(void) { return quastor::definition.init(); }
