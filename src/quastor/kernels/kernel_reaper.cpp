#include "quastor/kernels/kernel_reaper.hpp"

#include "quastor/core/module_values.hpp"
#include "pyutil/asyncio.hpp"
#include "pyutil/text.hpp"

namespace quastor::kernel_reaper {

namespace {

// Seconds between two polls while some kernel has not been reaped: an exited
// kernel stays a zombie for at most about this long.
constexpr double kReapInterval = 0.5;

struct ReaperState {
    nb::list watched;            // Popen handles not reaped yet
    nb::object timer_loop;       // the loop the pending timer was scheduled on
    bool timer_pending = false;
};

// Lives as long as the process, like the manager whose kernels it reaps.
ReaperState &state() {
    static ReaperState *s = new ReaperState();
    return *s;
}

nb::object running_loop() {
    static PyObject *get = nb::object(pyutil::aio::module().attr("_get_running_loop")).release().ptr();
    return nb::handle(get)();
}

void schedule_timer();

void on_timer() {
    state().timer_pending = false;
    reap_exited();
    schedule_timer();
}

nb::handle timer_callback() {
    static PyObject *callback = nb::cpp_function([]() { on_timer(); }).release().ptr();
    return callback;
}

// Schedules the next poll on the running loop unless one is pending there.
// Without a running loop, kernels are reaped at the next kernel operation.
void schedule_timer() {
    ReaperState &s = state();
    if (nb::len(s.watched) == 0)
        return;
    nb::object loop = running_loop();
    if (loop.is_none())
        return;
    if (s.timer_pending && s.timer_loop.is(loop))
        return;
    loop.attr("call_later")(kReapInterval, timer_callback());
    s.timer_loop = loop;
    s.timer_pending = true;
}

}  // namespace

void watch(nb::handle process) {
    state().watched.append(process);
    schedule_timer();
}

void reap_exited() {
    ReaperState &s = state();
    nb::list still_running;
    for (nb::handle process : s.watched) {
        try {
            if (process.attr("poll")().is_none())
                still_running.append(process);
        } catch (nb::python_error &e) {
            // A handle that cannot be polled would fail at every tick: stop watching it.
            log().warning("Cannot poll kernel process " + pyutil::str_of(nb::getattr(process, "pid", nb::none())) +
                          ": " + pyutil::str_of(e.value()));
        }
    }
    s.watched = still_running;
}

bool is_reaped(nb::handle process) {
    nb::object code = nb::getattr(process, "returncode", nb::none());
    return !code.is_none();
}

}  // namespace quastor::kernel_reaper
