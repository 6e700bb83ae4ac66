// Bringing the channel up and down: the worker thread and its private event
// loop, the connect, receive and reconnect loop, the back-off, and the three
// connection-state notifications that reach the window on the GUI thread.
#include <algorithm>
#include <climits>
#include <cmath>

#include "bridge/coroutine_object.hpp"
#include "pyutil/args.hpp"
#include "pyutil/asyncio.hpp"
#include "pyutil/text.hpp"
#include "tiven/core/client.hpp"
#include "tiven/core/error_text.hpp"
#include "tiven/core/module_values.hpp"
#include "tiven/core/outside.hpp"

namespace tiven {

namespace {

// How one connection (or one attempt) ended.
enum class Ending { Stopped, ClosedNormally, Closed, Failed };

// Python's own fixed-point text of a real number ("4.0" with one decimal).
std::string fixed(double value, int decimals) {
    char *text = PyOS_double_to_string(value, 'f', decimals, 0, nullptr);
    if (!text)
        throw nb::python_error();
    std::string result(text);
    PyMem_Free(text);
    return result;
}

// Calls a worker-side notification. Its failure is logged: a notification
// that cannot reach the window must not end the connection or the worker.
template <typename... Args> void notify(nb::handle self, const char *name, Args &&...args) {
    try {
        self.attr(name)(std::forward<Args>(args)...);
    } catch (nb::python_error &e) {
        log().log_exception(pyutil::ERROR, "[Tiven] Connection-state notification failed: " + error_text(e),
                            exception_of(e));
    }
}

// The task that runs us forgets a cancellation we have handled, so that
// later awaits (closing the connection) and time-outs behave normally.
void forget_cancellation() {
    nb::object task = pyutil::aio::module().attr("current_task")();
    if (!task.is_none() && nb::hasattr(task, "uncancel"))
        task.attr("uncancel")();
}

nb::object open_connection(const nb::str &url, const ConnectionSettings &settings) {
    nb::dict options;
    options["ping_interval"] = settings.ping_interval;
    options["ping_timeout"] = settings.ping_timeout;
    options["close_timeout"] = settings.close_timeout;
    options["max_size"] = settings.max_incoming_message;
    if (connect_takes_proxy())
        options["proxy"] = nb::none();  // the broker is reached directly, never through a proxy
    nb::object connect = websocket_connect();
    nb::tuple args = nb::make_tuple(url);
    PyObject *awaitable = PyObject_Call(connect.ptr(), args.ptr(), options.ptr());
    if (!awaitable)
        throw nb::python_error();
    return nb::steal(awaitable);
}

Ending ending_of(const nb::python_error &e) {
    if (e.matches(pyutil::aio::cancelled_error()))
        return Ending::Stopped;
    if (e.matches(connection_closed_ok()))
        return Ending::ClosedNormally;
    if (e.matches(connection_closed_error()))
        return Ending::Closed;
    return Ending::Failed;
}

void log_ending(Ending ending, const std::string &text) {
    if (ending == Ending::Closed)
        log().warning("[Tiven] Connection closed: " + text);
    else if (ending == Ending::Failed)
        log().error("[Tiven] Connection error: " + text);
}

}  // namespace

// ----- start and stop --------------------------------------------------------

void Tiven::start() {
    if (running.exchange(true))
        return;
    std::shared_ptr<WorkerRun> run = new_run();
    nb::object self = nb::find(this);
    try {
        // The thread's body knows its own run: a worker still winding down
        // from an earlier start never picks up this one.
        nb::object body = nb::cpp_function([self, run]() {
            nb::cast<Tiven &>(self).run_worker(run);
        });
        nb::object worker = nb::module_::import_("threading").attr("Thread")(
            nb::arg("target") = body, nb::arg("name") = "tiven-worker", nb::arg("daemon") = true);
        thread = worker;
        worker.attr("start")();
    } catch (...) {
        running = false;
        throw;
    }
    log().info("[Tiven] Started, connecting to " + pyutil::str_of(url));
}

void Tiven::stop() {
    running = false;
    std::shared_ptr<WorkerRun> run = run_;
    if (run) {
        run->stop_requested = true;
        ask_worker_to_end(run);
    }
    join_worker();
    connected = false;
    // Requests the worker could no longer answer or time out get their
    // time-out result now (those made before a start, or while stopping).
    time_out_outstanding_requests();
    log().info("[Tiven] Stopped");
}

// Cancels the connect loop on the worker's own thread; its clean-up closes
// the connection with a normal close frame.
void Tiven::ask_worker_to_end(const std::shared_ptr<WorkerRun> &run) {
    nb::object worker_loop = run->loop;
    if (worker_loop.is_none())
        return;  // the worker has not made its loop yet and sees the stop flag first
    try {
        if (nb::cast<bool>(worker_loop.attr("is_closed")()))
            return;
        nb::object cancel = nb::cpp_function([run]() {
            if (!run->main_task.is_none() && !nb::cast<bool>(run->main_task.attr("done")()))
                run->main_task.attr("cancel")();
        });
        worker_loop.attr("call_soon_threadsafe")(cancel);
    } catch (nb::python_error &e) {
        // The loop closed in between: the worker has ended already.
        if (log().enabled(pyutil::DEBUG))
            log().debug("[Tiven] Worker loop already closed at stop: " + error_text(e));
    }
}

void Tiven::join_worker() {
    nb::object worker = thread;
    if (worker.is_none())
        return;
    nb::object current = nb::module_::import_("threading").attr("current_thread")();
    if (worker.is(current))
        return;  // stopped from the worker itself: it ends when the call returns
    worker.attr("join")(kStopJoinTimeout);  // releases the GIL while it waits
}

// ----- the worker thread ---------------------------------------------------------

// Called directly rather than as the body of a started thread: runs a worker
// for the current start, or for a new run when that one has its loop already.
void Tiven::run_event_loop() {
    std::shared_ptr<WorkerRun> run = run_;
    if (!run || !run->loop.is_none())
        run = new_run();
    run_worker(run);
}

std::shared_ptr<WorkerRun> Tiven::new_run() {
    auto run = std::make_shared<WorkerRun>();
    run->id = ++runs_started_;
    run_ = run;
    return run;
}

std::shared_ptr<WorkerRun> Tiven::ensure_run() { return run_ ? run_ : new_run(); }

void Tiven::run_worker(std::shared_ptr<WorkerRun> run) {
    nb::object self = nb::find(this);
    nb::handle asyncio = pyutil::aio::module();
    nb::object worker_loop = asyncio.attr("new_event_loop")();
    run->loop = worker_loop;
    loop = worker_loop;
    asyncio.attr("set_event_loop")(worker_loop);
    try {
        arm_waiting_requests(*run);
        nb::object main = worker_loop.attr("create_task")(
            bridge::to_python(connect_and_listen(self, run), "_connect_and_listen"));
        run->main_task = main;
        worker_loop.attr("run_until_complete")(main);
    } catch (nb::python_error &e) {
        if (!e.matches(pyutil::aio::cancelled_error()))
            log().error("[Tiven] Event loop error: " + error_text(e));
    } catch (const std::exception &e) {
        log().error(std::string("[Tiven] Event loop error: ") + e.what());
    }
    finish_run(run);
}

// Ends what is left on the worker loop (time-out timers, a writer), answers
// the requests it leaves behind, and closes the loop.
void Tiven::finish_run(const std::shared_ptr<WorkerRun> &run) {
    nb::handle asyncio = pyutil::aio::module();
    nb::object worker_loop = run->loop;
    try {
        nb::set leftovers = nb::set(asyncio.attr("all_tasks")(worker_loop));
        for (nb::handle task : leftovers)
            task.attr("cancel")();
        // Bounded: a task that ignores its cancellation must not hold the worker.
        if (nb::len(leftovers) > 0)
            worker_loop.attr("run_until_complete")(
                asyncio.attr("wait")(leftovers, nb::arg("timeout") = kLeftoverTimeout));
        worker_loop.attr("run_until_complete")(worker_loop.attr("shutdown_asyncgens")());
    } catch (nb::python_error &e) {
        log().error("[Tiven] Event loop error: " + error_text(e));
    }
    run->main_task = nb::none();
    // A worker that outlived its stop leaves the client's state to the
    // worker of the new start.
    if (run_ == run) {
        connected = false;
        time_out_outstanding_requests();
    }
    try {
        worker_loop.attr("close")();
        asyncio.attr("set_event_loop")(nb::none());
    } catch (nb::python_error &e) {
        log().error("[Tiven] Event loop error: " + error_text(e));
    }
    // Whatever is handed over from now on finds the loop closed and is logged.
    run->outbox.clear();
    run->timers_to_arm.clear();
    run->service_scheduled = false;
    run->writer_running = false;
}

// ----- connect, receive, reconnect -------------------------------------------------

Task<void> Tiven::connect_and_listen(nb::object self, std::shared_ptr<WorkerRun> run) {
    while (keeps_running(*run)) {
        bool stopped = co_await connect_once(self, run);
        if (stopped || !keeps_running(*run))
            co_return;
        bool cancelled = false;
        try {
            co_await reconnect(self);
        } catch (nb::python_error &e) {
            if (e.matches(PyExc_GeneratorExit))
                throw;
            if (e.matches(pyutil::aio::cancelled_error()))
                cancelled = true;
            else
                log().error("[Tiven] Reconnect back-off error: " + error_text(e));
        }
        if (cancelled) {
            forget_cancellation();
            co_return;
        }
    }
}

// One connection from its opening to its end. Returns true when it ended
// because the client is stopping.
Task<bool> Tiven::connect_once(nb::object self, std::shared_ptr<WorkerRun> run) {
    nb::object socket;
    // The closing wait of a connection that ends other than by a stop: the
    // close time-out this connection was opened with.
    nb::object close_timeout = nb::float_(kCloseTimeout);
    Ending ending = Ending::Failed;
    std::string text;
    // A worker that outlived its stop (and a new start) leaves the shared
    // connection state to the new worker.
    auto set_connected = [this, &run](bool value) {
        if (run_ == run)
            connected = value;
    };
    try {
        // Read at each connect, so that a changed module value reaches the next connection.
        ConnectionSettings settings = connection_settings();
        close_timeout = settings.close_timeout;
        nb::object opening = open_connection(url, settings);
        socket = co_await bridge::await_py(opening);
        if (run_ == run)
            ws = socket;
        reconnect_attempts = 0;
        reconnect_delay = kBaseReconnectDelay;
        log().info("[Tiven] Connected to Business Layer");
        // Connected before the notification: a send it causes goes out.
        set_connected(true);
        notify(self, "_on_connected");
        for (;;) {
            nb::object frame = co_await bridge::await_py(socket.attr("recv")());
            pyutil::arg_str(frame, "_handle_message", "raw_message");
            dispatch_frame(frame);
        }
    } catch (nb::python_error &e) {
        if (e.matches(PyExc_GeneratorExit))
            throw;
        ending = ending_of(e);
        if (ending == Ending::Closed || ending == Ending::Failed)
            text = error_text(e);
    } catch (const std::exception &e) {
        ending = Ending::Failed;
        text = e.what();
    }
    if (ending == Ending::Stopped)
        forget_cancellation();
    bool opened = socket.is_valid();
    set_connected(false);  // the connection is unusable from here on, closed or not
    if (opened) {
        nb::object timeout = ending == Ending::Stopped ? nb::object(nb::float_(kStopCloseTimeout)) : close_timeout;
        bool cancelled = co_await close_connection(socket, timeout);
        if (cancelled)
            ending = Ending::Stopped;
    }
    // A stop ends the connection without notifications: the window is told
    // nothing it would read as "reconnecting".
    if (ending == Ending::Stopped)
        co_return true;
    log_ending(ending, text);
    notify(self, "_on_disconnected");
    co_return !keeps_running(*run);
}

// Closes with a normal close frame, waiting at most `timeout` for the peer;
// past that the transport is dropped. The close runs as a task of its own
// that is waited for, never cancelled: some versions of the WebSocket library
// swallow a cancellation inside close() and would hold the worker for their
// whole close time-out. `timeout` is in seconds, None for no limit. Returns
// true when a stop cancelled the wait.
Task<bool> Tiven::close_connection(nb::object socket, nb::object timeout) {
    nb::handle asyncio = pyutil::aio::module();
    bool cancelled = false;
    bool closed = false;
    try {
        nb::object closing = asyncio.attr("ensure_future")(socket.attr("close")());
        nb::set waiting;
        waiting.add(closing);
        co_await bridge::await_py(asyncio.attr("wait")(waiting, nb::arg("timeout") = timeout));
        closed = nb::cast<bool>(closing.attr("done")());
        if (closed && !nb::cast<bool>(closing.attr("cancelled")())) {
            nb::object error = closing.attr("exception")();
            if (!error.is_none() && log().enabled(pyutil::DEBUG))
                log().debug("[Tiven] Closing the connection failed: " + pyutil::log_text(error));
        }
    } catch (nb::python_error &e) {
        if (e.matches(PyExc_GeneratorExit))
            throw;
        cancelled = e.matches(pyutil::aio::cancelled_error());
        if (!cancelled && log().enabled(pyutil::DEBUG))
            log().debug("[Tiven] Closing the connection failed: " + error_text(e));
    }
    if (cancelled)
        forget_cancellation();
    if (!closed) {
        // The peer did not finish the closing handshake in time: drop the
        // transport, which also ends the library's own closing work.
        try {
            nb::object transport = nb::getattr(socket, "transport", nb::none());
            if (!transport.is_none())
                transport.attr("abort")();
        } catch (nb::python_error &) {
        }
    }
    co_return cancelled;
}

double Tiven::next_back_off_delay() {
    if (reconnect_attempts < LLONG_MAX)
        ++reconnect_attempts;
    long long n = reconnect_attempts;
    // Past 2**64 every sane bound is reached; the cap keeps the power finite.
    int exponent = (int) std::clamp<long long>(n - 1, 0, 64);
    double delay = std::min(reconnect_delay * std::ldexp(1.0, exponent), max_reconnect_delay);
    if (std::isfinite(delay) && delay >= 0.0)
        return delay;
    // A base or bound set to something that is no delay: wait the bound, or 30 s.
    if (std::isfinite(max_reconnect_delay) && max_reconnect_delay >= 0.0)
        return max_reconnect_delay;
    return 30.0;
}

Task<void> Tiven::reconnect(nb::object self) {
    double delay = next_back_off_delay();
    long long attempt = reconnect_attempts;
    log().info("[Tiven] Reconnecting in " + fixed(delay, 1) + "s (attempt " + std::to_string(attempt) +
               ")...");
    notify(self, "_on_reconnecting", attempt, delay);
    co_await bridge::await_py(pyutil::aio::sleep(delay));
}

// ----- connection-state notifications -------------------------------------------------

void Tiven::on_connected() { nb::find(this).attr("_on_connected_qt")(); }

void Tiven::on_disconnected() { nb::find(this).attr("_on_disconnected_qt")(); }

void Tiven::on_reconnecting(nb::handle attempt, nb::handle delay) {
    long long n = pyutil::arg_int(attempt, "_on_reconnecting", "attempt");
    double seconds = pyutil::arg_float(delay, "_on_reconnecting", "delay");
    nb::find(this).attr("_on_reconnecting_qt")(n, seconds);
}

namespace {

void show_state(nb::handle window, const char *console_line, const std::string &status) {
    if (console_line)
        window.attr("log_to_console")(console_line, nb::arg("level") = level_detailed());
    window.attr("statusBar")().attr("showMessage")(pyutil::make_str(status));
}

}  // namespace

void Tiven::on_connected_qt() {
    show_state(main_window, "Connected to Vexolt Server", "Connected to Vexolt Server");
}

void Tiven::on_disconnected_qt() {
    show_state(main_window, "Disconnected from Vexolt Server", "Disconnected - Reconnecting...");
}

void Tiven::on_reconnecting_qt(nb::handle attempt, nb::handle delay) {
    long long n = pyutil::arg_int(attempt, "_on_reconnecting_qt", "attempt");
    double seconds = pyutil::arg_float(delay, "_on_reconnecting_qt", "delay");
    show_state(main_window, nullptr,
               "Reconnecting... (attempt " + std::to_string(n) + ", next try in " + fixed(seconds, 0) + "s)");
}

// ----- bindings ------------------------------------------------------------------------

void bind_lifecycle(ClientClass &cls) {
    cls.def("start", &Tiven::start);
    cls.def("stop", &Tiven::stop);
    cls.def("_run_event_loop", &Tiven::run_event_loop);
    cls.def("_connect_and_listen", [](Tiven &t) {
        return bridge::to_python(t.connect_and_listen(nb::find(&t), t.ensure_run()), "_connect_and_listen");
    });
    cls.def("_reconnect", [](Tiven &t) { return bridge::to_python(t.reconnect(nb::find(&t)), "_reconnect"); });
    cls.def("_on_connected", &Tiven::on_connected);
    cls.def("_on_disconnected", &Tiven::on_disconnected);
    cls.def("_on_reconnecting", &Tiven::on_reconnecting, pyutil::param("attempt"), pyutil::param("delay"));
    cls.def("_on_connected_qt", &Tiven::on_connected_qt);
    cls.def("_on_disconnected_qt", &Tiven::on_disconnected_qt);
    cls.def("_on_reconnecting_qt", &Tiven::on_reconnecting_qt, pyutil::param("attempt"), pyutil::param("delay"));
}

}  // namespace tiven
