// Kernel processes: each workbook's code runs in the kernel program, a child
// process of the broker that connects back to the endpoint as the workbook's
// "kernel". `spawn_kernel` starts it, `terminate_kernel` asks it to end, and
// `kill_and_restart_kernel` ends it by force and starts a new one.
//
// On POSIX every kernel is started in a session, and so a process group, of
// its own: the signals that end a kernel then reach the processes it started
// as well, and the broker's own group is never signalled. Every started
// kernel is reaped, and a reaped process id is never signalled (see
// kernel_reaper.hpp).
#include "quastor/kernels/kernel_processes.hpp"

#include "quastor/core/connection_manager.hpp"
#include "quastor/kernels/bindings.hpp"

#include "quastor/core/validation.hpp"
#include "quastor/core/module_values.hpp"
#include "quastor/core/peer_events.hpp"
#include "pyutil/args.hpp"
#include "pyutil/text.hpp"
#include "pyutil/values.hpp"
#include "quastor/kernels/kernel_reaper.hpp"

namespace quastor {

using pyutil::arg_str;
using pyutil::log_text;
using pyutil::str_of;

namespace {

// The kernel program, run as `python -m`.
constexpr const char *kKernelProgram = "vexolt_master.python_server";
// Seconds a kernel gets between the termination signal and the kill signal.
constexpr double kKillGrace = 0.2;
// Seconds between the end of the old kernel and the start of the new one.
constexpr double kRestartPause = 0.5;
// Seconds taskkill may run: a hung taskkill must not hold the event loop for ever.
constexpr double kTaskkillTimeout = 10.0;

bool on_windows() {
    nb::object platform = module_value("sys").attr("platform");
    return PyUnicode_Check(platform.ptr()) && pyutil::utf8(platform) == "win32";
}

// Blocks the calling thread (the event loop's): nothing else runs meanwhile.
void sleep_blocking(double seconds) { module_value("time").attr("sleep")(seconds); }

// The kernel command line. The interpreter and the port are read anew at each
// spawn. The connection arguments are written first, so that a stored value
// JSON cannot hold fails before any process exists.
nb::list kernel_command(nb::handle workbook_id, const nb::dict &client_args) {
    PyObject *stored = pyutil::lookup(client_args, workbook_id);
    nb::str connection_args = stored ? pyutil::json_dumps(stored) : nb::str("{}");

    nb::list command;
    command.append(module_value("sys").attr("executable"));
    command.append("-m");
    command.append(kKernelProgram);
    command.append(workbook_id);
    command.append(pyutil::make_str(str_of(module_value("_port"))));
    command.append(connection_args);
    return command;
}

// The kernel shares the broker's standard output and error, standard input,
// environment and working folder.
nb::object start_process(const nb::list &command) {
    nb::object sys = module_value("sys");
    nb::object popen = module_value("subprocess").attr("Popen");
    if (on_windows())
        return popen(command, nb::arg("stdout") = sys.attr("stdout"),
                     nb::arg("stderr") = sys.attr("stderr"));
    // A new session makes the kernel the leader of a process group of its own
    // (set up in the child before it runs, with no Python code in between, so
    // it is safe while other threads run). Without a controlling terminal, a
    // kernel that reads the inherited terminal gets an error instead of being
    // stopped as a background job.
    return popen(command, nb::arg("stdout") = sys.attr("stdout"),
                 nb::arg("stderr") = sys.attr("stderr"), nb::arg("start_new_session") = true);
}

bool is_start_failure(nb::python_error &e) {
    return e.matches(PyExc_OSError) || e.matches(module_value("subprocess").attr("SubprocessError"));
}

// The host's POSIX process functions, looked up at each use.
struct HostProcesses {
    nb::object os = module_value("os");
    nb::object signal = module_value("signal");

    long long own_group() const { return nb::cast<long long>(os.attr("getpgrp")()); }
    long long group_of(nb::handle pid) const { return nb::cast<long long>(os.attr("getpgid")(pid)); }
    void signal_group(long long group, const char *name) const {
        os.attr("killpg")(group, signal.attr(name));
    }
    void signal_process(nb::handle pid, const char *name) const {
        os.attr("kill")(pid, signal.attr(name));
    }
    // Raises ProcessLookupError when no process (not even a zombie) has the id.
    void probe(nb::handle pid) const { os.attr("kill")(pid, 0); }
};

bool no_such_process(nb::python_error &e) { return e.matches(PyExc_ProcessLookupError); }

// Asks a kernel to end. On POSIX the request goes to the kernel's process
// group, so the processes it started are asked too; to the process alone when
// it shares the broker's group. A process that has already exited is not
// signalled: that is no error. Other failures reach the caller.
void request_termination(nb::handle process) {
    if (kernel_reaper::is_reaped(process))
        return;
    if (!on_windows()) {
        HostProcesses host;
        nb::object pid = process.attr("pid");
        try {
            long long group = host.group_of(pid);
            if (group != host.own_group()) {
                host.signal_group(group, "SIGTERM");
                return;
            }
        } catch (nb::python_error &e) {
            if (!no_such_process(e))
                throw;
            return;
        }
    }
    process.attr("terminate")();
}

// Ends the kernel with its process group: SIGTERM, a short grace, then
// SIGKILL. Nothing reaps the kernel in between (this runs on the thread that
// reaps), so the probe finds it alive or as a zombie, and the SIGKILL to the
// group still reaches what it started. A kernel in the broker's own group is
// signalled alone. A vanished process ends the step quietly.
void kill_posix(nb::handle pid) {
    HostProcesses host;
    long long own = host.own_group();
    bool alone = false;
    try {
        long long group = host.group_of(pid);
        if (group == own)
            alone = true;
        else
            host.signal_group(group, "SIGTERM");
    } catch (nb::python_error &e) {
        if (!no_such_process(e))
            throw;
        alone = true;
    }
    try {
        if (alone)
            host.signal_process(pid, "SIGTERM");
        sleep_blocking(kKillGrace);
        host.probe(pid);
        long long group = alone ? own : host.group_of(pid);
        if (group != own)
            host.signal_group(group, "SIGKILL");
        else
            host.signal_process(pid, "SIGKILL");
    } catch (nb::python_error &e) {
        if (!no_such_process(e))
            throw;
    }
}

// Ends the kernel and its whole tree of child processes by force. Its exit
// status is not looked at; a taskkill that hangs is given up after a while.
void kill_windows(nb::handle pid) {
    nb::list command;
    for (const char *part : {"taskkill", "/F", "/T", "/PID"})
        command.append(part);
    command.append(pyutil::make_str(str_of(pid)));
    module_value("subprocess").attr("run")(command, nb::arg("capture_output") = true,
                                           nb::arg("timeout") = kTaskkillTimeout);
}

void kill_kernel_process(nb::handle process, nb::handle pid) {
    // Reaped: it exited by itself and its id may be another process's by now.
    if (kernel_reaper::is_reaped(process))
        return;
    if (on_windows())
        kill_windows(pid);
    else
        kill_posix(pid);
}

// A second spawn for a workbook ends the kernel filed before, if it still
// runs, so that no unmanaged kernel goes on serving the same workbook.
void end_replaced_kernel(nb::handle earlier, nb::handle workbook_id) {
    if (kernel_reaper::is_reaped(earlier))
        return;
    nb::object pid = nb::getattr(earlier, "pid", nb::none());
    log().info("Ending the earlier kernel of workbook " + log_text(workbook_id) + " (PID: " +
               str_of(pid) + ")");
    try {
        request_termination(earlier);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception))
            throw;
        log().error("Error ending the earlier kernel process " + str_of(pid) + ": " +
                    str_of(e.value()));
    }
}

}  // namespace

nb::object spawn_kernel(ConnectionManager &mgr, nb::object workbook_id) {
    arg_str(workbook_id, "spawn_kernel", "workbook_id");
    auto [valid, error] = check_client_id(workbook_id);
    if (!valid) {
        log().error("Invalid workbook_id: " + error);
        return nb::none();
    }
    kernel_reaper::reap_exited();

    nb::list command = kernel_command(workbook_id, mgr.client_args);
    nb::object process;
    try {
        process = start_process(command);
    } catch (nb::python_error &e) {
        if (!is_start_failure(e))
            throw;
        log().error("Failed to spawn kernel for " + str_of(workbook_id) + ": " + str_of(e.value()));
        return nb::none();
    }
    kernel_reaper::watch(process);

    PyObject *earlier = pyutil::lookup(mgr.kernel_processes, workbook_id);
    if (earlier && earlier != process.ptr())
        end_replaced_kernel(nb::borrow(earlier), workbook_id);
    mgr.kernel_processes[workbook_id] = process;
    log().info("Spawned kernel for workbook: " + str_of(workbook_id));
    return process;
}

void terminate_kernel(ConnectionManager &mgr, nb::object workbook_id) {
    arg_str(workbook_id, "terminate_kernel", "workbook_id");
    PyObject *found = pyutil::lookup(mgr.kernel_processes, workbook_id);
    if (!found)
        return;
    nb::object process = nb::borrow(found);
    kernel_reaper::reap_exited();
    request_termination(process);  // a failure leaves the entry in place
    pyutil::remove_if_present(mgr.kernel_processes, workbook_id);
    kernel_gone(mgr, workbook_id, "was terminated");
}

bool kill_and_restart_kernel(ConnectionManager &mgr, nb::object workbook_id) {
    arg_str(workbook_id, "kill_and_restart_kernel", "workbook_id");
    PyObject *found = pyutil::lookup(mgr.kernel_processes, workbook_id);
    if (!found) {
        log().warning("No kernel found for workbook: " + log_text(workbook_id));
        return false;
    }
    nb::object process = nb::borrow(found);
    kernel_reaper::reap_exited();

    nb::object pid = process.attr("pid");
    log().info("Killing kernel for workbook " + log_text(workbook_id) + " (PID: " + str_of(pid) + ")");
    try {
        kill_kernel_process(process, pid);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception))
            throw;
        log().error("Error killing kernel process " + str_of(pid) + ": " + str_of(e.value()));
    }

    pyutil::remove_if_present(mgr.kernel_processes, workbook_id);
    // Its streams end while its connection is still registered: what that
    // connection still delivers for them is then dropped.
    kernel_gone(mgr, workbook_id, "was killed and restarted");
    // Until the new kernel connects, messages for the workbook's kernel find
    // no connection; the old socket is not closed.
    mgr.forget_connection(nb::str("kernel"), workbook_id);
    sleep_blocking(kRestartPause);

    if (spawn_kernel(mgr, workbook_id).is_none()) {
        log().error("Failed to restart kernel for workbook: " + log_text(workbook_id));
        return false;
    }
    log().info("Successfully restarted kernel for workbook: " + log_text(workbook_id));
    return true;
}

namespace {

bool kernel_connected(ConnectionManager &mgr, nb::handle workbook_id) {
    return !mgr.get_connection(nb::str("kernel"), nb::borrow(workbook_id)).is_none();
}

// True when a kernel process was started for the workbook and still runs: it
// has not connected yet, and starting another one would end it.
bool kernel_starting(ConnectionManager &mgr, nb::handle workbook_id) {
    PyObject *process = pyutil::lookup(mgr.kernel_processes, workbook_id);
    if (!process)
        return false;
    kernel_reaper::reap_exited();
    return !kernel_reaper::is_reaped(process);
}

}  // namespace

bool start_kernel_unless_running(ConnectionManager &mgr, nb::object workbook_id) {
    if (kernel_connected(mgr, workbook_id))
        return false;
    if (kernel_starting(mgr, workbook_id)) {
        log().info("Kernel for workbook " + log_text(workbook_id) +
                   " is starting; waiting for it to connect");
        return false;
    }
    std::string failure;
    try {
        if (!spawn_kernel(mgr, workbook_id).is_none())
            return true;
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception))
            throw;
        failure = ": " + log_text(e.value());
    }
    log().warning("Failed to spawn kernel for " + log_text(workbook_id) + failure);
    return false;
}

void bind_kernel_process_methods(ManagerClass &cls) {
    cls.def("spawn_kernel", &spawn_kernel, pyutil::param("workbook_id"));
    cls.def("terminate_kernel", &terminate_kernel, pyutil::param("workbook_id"));
    cls.def("kill_and_restart_kernel", &kill_and_restart_kernel,
            pyutil::param("workbook_id"));
}

}  // namespace quastor
