// Connect-time work. The endpoint starts one of these tasks for each add-in,
// IDE and kernel connection, half a second after the peer is registered.
//
// - Add-in: asks the add-in for its workbook's modules, functions, packages
//   and events and files them, starts the workbook's kernel unless one is
//   connected or already starting, then shows the workbook to every IDE.
// - IDE: sends the new IDE the workbook list, then every connected workbook's
//   information to every IDE.
// - Kernel: sends the kernel its modules and search paths, runs the package
//   installation, then refreshes what the add-in, the kernel and the IDEs
//   know of the workbook.
//
// What the add-in answers comes from outside: a reply that cannot be read is
// skipped with a warning and counts as no answer, so that it never keeps the
// workbook from getting its kernel.
#include "quastor/workbooks/connect_time.hpp"

#include "bridge/coroutine_object.hpp"
#include "bridge/python_errors.hpp"
#include "pyutil/args.hpp"
#include "pyutil/asyncio.hpp"
#include "pyutil/text.hpp"
#include "pyutil/values.hpp"
#include "quastor/core/connection_manager.hpp"
#include "quastor/core/module_values.hpp"
#include "quastor/core/peer_events.hpp"
#include "quastor/events/event_registries.hpp"
#include "quastor/ide/ide_pushes.hpp"
#include "quastor/ide/workbook_info.hpp"
#include "quastor/kernels/kernel_processes.hpp"
#include "quastor/modules/addin_function_lists.hpp"
#include "quastor/modules/kernel_module_pushes.hpp"
#include "quastor/modules/module_cache.hpp"
#include "quastor/modules/published_functions.hpp"
#include "quastor/packages/addin_package_lists.hpp"
#include "quastor/packages/python_paths.hpp"
#include "quastor/workbooks/bindings.hpp"

namespace quastor {

using pyutil::log_text;

namespace {

// Seconds between a connection and the start of its connect-time work: the
// peer has been greeted and can answer requests by then.
constexpr double kConnectDelay = 0.5;
// Seconds the add-in's work waits after starting a kernel before it shows the
// workbook to the IDEs.
constexpr double kKernelStartPause = 0.5;

Task<> pause(double seconds) { co_await bridge::await_py(pyutil::aio::sleep(seconds)); }

std::string id_text(nb::handle workbook_id) { return log_text(workbook_id); }

bool is_connected(ConnectionManager &mgr, const char *client_type, nb::handle workbook_id) {
    return !mgr.get_connection(nb::str(client_type), nb::borrow(workbook_id)).is_none();
}

// Runs the whole work of one connection; an error that ends it is logged
// with its traceback (a cancellation, when the peer leaves, passes).
Task<> run_connect_work(Task<> work, const char *client_type, nb::object client_id) {
    try {
        co_await work;
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception))
            throw;
        log().log_exception(pyutil::ERROR,
                            std::string("Connect-time work for ") + client_type + "/" +
                                log_text(client_id) + " failed: " + log_text(e.value()),
                            bridge::exception_object(e));
    }
}

// ---------------------------------------------------------------------------
// The add-in's work

// Awaits one request to the add-in. A failure other than a cancellation (a
// reply whose values the request cannot read, a failed send) is logged as a
// warning and counts as no answer (None).
Task<nb::object> ask_addin_or_none(Task<nb::object> request, const char *what,
                                   nb::object workbook_id) {
    std::string failure;
    try {
        co_return co_await request;
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception))
            throw;
        failure = log_text(e.value());
    }
    log().warning(std::string("Ignored the ") + what + " from the add-in of workbook " +
                  id_text(workbook_id) + ": " + failure);
    co_return nb::none();
}

Task<> addin_connect_work(nb::object workbook_id) {
    ConnectionManager &mgr = manager();
    // Each answer is a named value before it is filed: GCC 12 mishandles
    // temporaries that live across a suspension inside a coroutine.
    nb::object modules = co_await ask_addin_or_none(request_modules_from_addin(mgr, workbook_id),
                                                    "modules", workbook_id);
    file_addin_modules(mgr, workbook_id, modules);
    nb::object functions = co_await ask_addin_or_none(
        request_functions_from_addin(mgr, workbook_id), "functions", workbook_id);
    file_addin_functions(mgr, workbook_id, functions);
    nb::object packages = co_await ask_addin_or_none(request_packages_from_addin(mgr, workbook_id),
                                                     "packages", workbook_id);
    file_addin_packages(mgr, workbook_id, packages);
    nb::object events = co_await ask_addin_or_none(
        request_events_info_from_addin(mgr, workbook_id), "events", workbook_id);
    file_addin_events(mgr, workbook_id, events);
    bool started = start_kernel_unless_running(mgr, workbook_id);
    if (started)
        co_await pause(kKernelStartPause);
    nb::object every_ide = nb::none();
    co_await send_workbook_list_to_ide(every_ide);
    co_await send_workbook_info_to_ide(workbook_id, every_ide);
}

// ---------------------------------------------------------------------------
// The IDE's work

// One workbook's information to every IDE; a failure is logged and the other
// workbooks are still shown.
Task<> show_workbook_to_ides(nb::object workbook_id) {
    std::string failure;
    try {
        nb::object every_ide = nb::none();
        co_await send_workbook_info_to_ide(workbook_id, every_ide);
        co_return;
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception))
            throw;
        failure = log_text(e.value());
    }
    log().error("Error pushing workbook " + id_text(workbook_id) + " to the IDEs: " + failure);
}

Task<> ide_connect_work(nb::object websocket) {
    ConnectionManager &mgr = manager();
    co_await send_workbook_list_to_ide(websocket);
    nb::list workbooks = connected_workbook_ids(mgr);
    for (nb::handle workbook_id : workbooks) {
        // An add-in that left meanwhile has been announced as disconnected:
        // showing it again would bring it back in the IDEs.
        if (!is_connected(mgr, "addin", workbook_id))
            continue;
        nb::object shown = nb::borrow(workbook_id);
        co_await show_workbook_to_ides(shown);
    }
}

// ---------------------------------------------------------------------------
// The kernel's work

// "Kernell connected for workbook " + the workbook's display name, or its id
// when it has none. A name that is not text is shown in its text form.
nb::object kernel_connected_line(ConnectionManager &mgr, nb::handle workbook_id) {
    nb::object name = nb::borrow(workbook_id);
    PyObject *stored = pyutil::lookup(mgr.client_names, workbook_id);
    if (stored && PyUnicode_Check(stored)) {
        name = nb::borrow(stored);
    } else if (stored && stored != Py_None) {
        PyObject *text = PyObject_Str(stored);
        if (text)
            name = nb::steal(text);
        else if (PyErr_ExceptionMatches(PyExc_Exception))
            PyErr_Clear();
        else
            throw nb::python_error();
    }
    nb::str prefix("Kernell connected for workbook ");
    PyObject *line = PyUnicode_Concat(prefix.ptr(), name.ptr());
    if (!line)
        throw nb::python_error();
    return nb::steal(line);
}

Task<> kernel_connect_work(nb::object workbook_id) {
    ConnectionManager &mgr = manager();
    if (is_connected(mgr, "addin", workbook_id)) {
        co_await send_modules_to_kernel(workbook_id);
        co_await send_python_paths_to_kernel(workbook_id);
    }
    // Looked up by name at each use: the installation workflow is the module's.
    nb::object install = module_value("handle_workbook_packages_install")(workbook_id);
    co_await bridge::await_py(install);
    nb::object stored = nb::none(), every_ide = nb::none(), no_colour = nb::none();
    co_await _push_custom_functions_to_addin(mgr, workbook_id, stored);
    nb::object save = nb::bool_(false);
    co_await _push_events_config_to_addin(mgr, workbook_id, stored, save, every_ide);
    co_await _push_object_clear(mgr, workbook_id, every_ide);
    co_await _push_com_events_config_to_kernel(mgr, workbook_id, stored, every_ide);
    nb::object line = kernel_connected_line(mgr, workbook_id);
    co_await _push_message_to_ide_console(mgr, line, no_colour, every_ide);
}

void check_connection_arguments(const char *operation, nb::handle client_type,
                                nb::handle client_id) {
    pyutil::arg_str(client_type, operation, "client_type");
    pyutil::arg_str(client_id, operation, "client_id");
}

// True while `websocket` is the connection registered for the peer. A
// connection that was replaced (a newer one under the same client type and
// id, which does its own connect-time work) or forgotten (a kernel killed and
// restarted) has nothing left to do: its work would reach the peer that
// replaced it.
bool still_registered(nb::handle websocket, nb::handle client_type, nb::handle client_id) {
    nb::object registered = manager().get_connection(nb::borrow(client_type), nb::borrow(client_id));
    if (registered.ptr() == websocket.ptr())
        return true;
    if (log().enabled(pyutil::DEBUG))
        log().debug("No connect-time work for " + log_text(client_type) + "/" + log_text(client_id) +
                    ": the connection is no longer the registered one");
    return false;
}

// The steps before a connection's connect-time work: the argument check, a
// pause while the peer settles, and whether the connection is still the
// registered one (false: nothing is left to do).
Task<bool> ready_for_connect_work(const char *operation, nb::object websocket, nb::object client_type,
                                  nb::object client_id) {
    check_connection_arguments(operation, client_type, client_id);
    co_await pause(kConnectDelay);
    co_return still_registered(websocket, client_type, client_id);
}

}  // namespace

Task<> on_addin_connection(nb::object websocket, nb::object client_type, nb::object client_id) {
    bool ready = co_await ready_for_connect_work("on_addin_coonection", websocket, client_type, client_id);
    if (!ready)
        co_return;
    co_await run_connect_work(addin_connect_work(client_id), "addin", client_id);
}

Task<> on_ide_connection(nb::object websocket, nb::object client_type, nb::object client_id) {
    bool ready = co_await ready_for_connect_work("on_ide_connection", websocket, client_type, client_id);
    if (!ready)
        co_return;
    co_await run_connect_work(ide_connect_work(websocket), "ide", client_id);
}

Task<> on_kernel_connection(nb::object websocket, nb::object client_type, nb::object client_id) {
    bool ready = co_await ready_for_connect_work("on_kernel_connection", websocket, client_type, client_id);
    if (!ready)
        co_return;
    co_await run_connect_work(kernel_connect_work(client_id), "kernel", client_id);
}

void register_connect_work() {
    // The Python names keep their given spelling.
    on_connect("addin", "on_addin_coonection");
    on_connect("ide", "on_ide_connection");
    on_connect("kernel", "on_kernel_connection");
}

void bind_connect_time(nb::module_ &m) {
    // The Python names keep their given spelling ("on_addin_coonection").
    for (auto [name, fn] : {std::pair{"on_addin_coonection", &on_addin_connection},
                            std::pair{"on_ide_connection", &on_ide_connection},
                            std::pair{"on_kernel_connection", &on_kernel_connection}})
        m.def(name, bridge::coroutine_function(fn, name), pyutil::param("websocket"),
              pyutil::param("client_type"), pyutil::param("client_id"));
}

}  // namespace quastor
