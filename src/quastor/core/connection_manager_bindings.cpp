// The Python face of ConnectionManager: its tables as attributes and its
// operations as methods (asynchronous ones return coroutine objects).
#include "quastor/core/connection_manager.hpp"

#include "bridge/coroutine_object.hpp"
#include "pyutil/args.hpp"

namespace quastor {

using bridge::coroutine_method;

namespace {

// Set through set_result_batcher_maker. While it is null, construct does not touch
// _result_batcher. Once it is set, each manager constructed afterwards gets a batcher of its own.
ResultBatcherMaker result_batcher_maker = nullptr;

// Runs as the Python __init__. Placement new builds the manager in the instance storage first, so
// the maker receives a constructed manager through nb::find(self), the Python object that wraps
// it.
void construct(ConnectionManager *self) {
    new (self) ConnectionManager();
    // The batcher sends through its manager; both live as long as the broker.
    if (result_batcher_maker)
        self->_result_batcher = result_batcher_maker(nb::find(self));
}

// The cyclic collector's view of a manager (see ConnectionManager::traverse):
// a heap type's instances also visit their type.
int manager_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    // Before __init__ has built the manager, the instance holds no C++ fields to visit. Only the
    // type reference is then reported, which is why visiting the type comes first.
    if (!nb::inst_ready(self))
        return 0;
    // The manager reports its own Python references, and its result is returned to the collector
    // unchanged.
    return nb::inst_ptr<ConnectionManager>(self)->traverse(visit, arg);
}

// The collector calls this to break reference cycles. An instance whose manager was never
// constructed has nothing to clear, and 0 reports success either way.
int manager_clear(PyObject *self) {
    if (nb::inst_ready(self))
        nb::inst_ptr<ConnectionManager>(self)->clear();
    return 0;
}

// Handed to nanobind through nb::type_slots, so the bound type gains these two collector hooks.
// The {0, nullptr} entry ends the array, as the Python type API requires.
PyType_Slot manager_slots[] = {
    {Py_tp_traverse, (void *) manager_traverse},
    {Py_tp_clear, (void *) manager_clear},
    {0, nullptr},
};

// The tables Python reads and replaces as attributes of the same name, in the
// order the constructor creates them.
struct Table {
    const char *name;
    // A pointer to a dict member, so one loop can bind every table with the same def_rw call.
    nb::dict ConnectionManager::*member;
};

// A dict member of ConnectionManager is visible from Python only once it has an entry here. The
// first field is the Python attribute name, so renaming it here renames the attribute.
constexpr Table kTables[] = {
    {"active_connections", &ConnectionManager::active_connections},
    {"kernel_processes", &ConnectionManager::kernel_processes},
    {"client_names", &ConnectionManager::client_names},
    {"client_args", &ConnectionManager::client_args},
    {"workbook_modules", &ConnectionManager::workbook_modules},
    {"_pending_requests", &ConnectionManager::_pending_requests},
    {"_synced_hashes", &ConnectionManager::_synced_hashes},
    {"workbook_tree", &ConnectionManager::workbook_tree},
    {"event_definitions", &ConnectionManager::event_definitions},
    {"registered_handlers", &ConnectionManager::registered_handlers},
    {"win32_workbook_tree", &ConnectionManager::win32_workbook_tree},
    {"win32_event_definitions", &ConnectionManager::win32_event_definitions},
    {"win32_registered_handlers", &ConnectionManager::win32_registered_handlers},
    {"published_functions", &ConnectionManager::published_functions},
    {"_pending_function_executions", &ConnectionManager::_pending_function_executions},
    {"workbook_packages", &ConnectionManager::workbook_packages},
    {"workbook_resolved_deps", &ConnectionManager::workbook_resolved_deps},
    {"workbook_package_paths", &ConnectionManager::workbook_package_paths},
    {"workbook_pip_outputs", &ConnectionManager::workbook_pip_outputs},
    {"workbook_installed_packages", &ConnectionManager::workbook_installed_packages},
    {"package_errors", &ConnectionManager::package_errors},
    {"package_stderr", &ConnectionManager::package_stderr},
    {"workbook_python_paths", &ConnectionManager::workbook_python_paths},
    {"_chunk_buffers", &ConnectionManager::_chunk_buffers},
    {"_running_streams", &ConnectionManager::_running_streams},
    {"_ended_streams", &ConnectionManager::_ended_streams},
};

}  // namespace

// Affects only managers constructed after the call, since construct reads the maker at
// construction time.
void set_result_batcher_maker(ResultBatcherMaker maker) { result_batcher_maker = maker; }

ManagerClass bind_connection_manager(nb::module_ &m) {
    ManagerClass cls(m, "ConnectionManager", nb::type_slots(manager_slots),
                     "Manages WebSocket connections for different client types.");
    cls.def("__init__", &construct);

    // Each table becomes a read-write attribute: reading it returns the manager's dict, and
    // assigning to it replaces the member with the new object.
    for (const Table &table : kTables)
        cls.def_rw(table.name, table.member);
    // Any object, None too: the manager only calls its add_result.
    cls.def_rw("_result_batcher", &ConnectionManager::_result_batcher, nb::for_setter(pyutil::param("value")));

    // Registry and sending.
    cls.def("connect", coroutine_method(&ConnectionManager::connect, "connect"),
            pyutil::param("client_type"), pyutil::param("client_id"), pyutil::param("websocket"),
            pyutil::param("name") = nb::none(), pyutil::param("connection_args") = nb::none());
    // Bound directly rather than through coroutine_method, so calling it from Python returns its
    // result at once instead of a coroutine.
    cls.def("disconnect", &ConnectionManager::disconnect, pyutil::param("client_type"), pyutil::param("client_id"));
    cls.def("get_connection", &ConnectionManager::get_connection, pyutil::param("client_type"),
            pyutil::param("client_id"));
    cls.def("send_message", coroutine_method(&ConnectionManager::send_message, "send_message"),
            pyutil::param("client_type"), pyutil::param("client_id"), pyutil::param("message"));
    cls.def("send_to_ide", coroutine_method(&ConnectionManager::send_to_ide, "send_to_ide"),
            pyutil::param("message"));
    cls.def("send_to_addin", coroutine_method(&ConnectionManager::send_to_addin, "send_to_addin"),
            pyutil::param("workbook_id"), pyutil::param("message"));
    cls.def("send_to_kernel", coroutine_method(&ConnectionManager::send_to_kernel, "send_to_kernel"),
            pyutil::param("workbook_id"), pyutil::param("message"));

    // Requests and replies.
    cls.def("send_and_wait_response",
            coroutine_method(&ConnectionManager::send_and_wait_response, "send_and_wait_response"),
            pyutil::param("client_type"), pyutil::param("client_id"), pyutil::param("message"),
            pyutil::param("timeout") = 30.0);
    // Also synchronous; _try_handle_response in dispatch.cpp calls the same method from C++.
    cls.def("handle_response", &ConnectionManager::handle_response, pyutil::param("message"));

    cls.def("broadcast", coroutine_method(&ConnectionManager::broadcast, "broadcast"),
            pyutil::param("client_type"), pyutil::param("message"));

    // Chunked messages.
    cls.def("_handle_chunk_message",
            coroutine_method(&ConnectionManager::_handle_chunk_message, "_handle_chunk_message"),
            pyutil::param("client_type"), pyutil::param("client_id"), pyutil::param("message"));
    cls.def("send_message_with_chunking",
            coroutine_method(&ConnectionManager::send_message_with_chunking, "send_message_with_chunking"),
            pyutil::param("client_type"), pyutil::param("client_id"), pyutil::param("message"));
    cls.def("_send_chunked_to_client",
            coroutine_method(&ConnectionManager::_send_chunked_to_client, "_send_chunked_to_client"),
            pyutil::param("websocket"), pyutil::param("raw_json"), pyutil::param("original_message"));

    // Returned so the caller can bind further members on the same class.
    return cls;
}

}  // namespace quastor
