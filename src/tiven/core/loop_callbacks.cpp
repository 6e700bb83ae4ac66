// The module-level callables that other threads queue on a client's worker
// loop. They take the client as an argument rather than holding it, so the
// loop's queue keeps no hidden references.
#include "tiven/core/loop_callbacks.hpp"

#include "pyutil/logger.hpp"
#include "tiven/core/client.hpp"
#include "tiven/core/error_text.hpp"
#include "tiven/core/module_values.hpp"

namespace tiven {

namespace {

PyObject *service = nullptr;
PyObject *timer_fired = nullptr;

// A failure in a scheduled callable is logged here rather than by the
// event loop's default handler, under the client's own logger.
template <typename F> void logged(const char *what, F &&body) {
    try {
        body();
    } catch (nb::python_error &e) {
        log().log_exception(pyutil::ERROR, std::string("[Tiven] ") + what + ": " + error_text(e),
                            exception_of(e));
    } catch (const std::exception &e) {
        log().error(std::string("[Tiven] ") + what + ": " + e.what());
    }
}

}  // namespace

void create_loop_callbacks() {
    service = nb::cpp_function([](nb::handle client, uint64_t run_id) {
                  logged("Worker error", [&] { nb::cast<Tiven &>(client).service_worker(run_id); });
              }).release().ptr();
    timer_fired = nb::cpp_function([](nb::handle client, nb::handle key) {
                      logged("Request time-out error", [&] { nb::cast<Tiven &>(client).request_timer_fired(key); });
                  }).release().ptr();
}

nb::handle service_callback() { return service; }
nb::handle timer_fired_callback() { return timer_fired; }

}  // namespace tiven
