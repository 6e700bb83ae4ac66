// Loading the client module: the outside components, the class `Tiven`, and
// the GUI-thread wrapping of the methods that touch the window.
#include <nanobind/nanobind.h>

#include "bridge/coroutine_object.hpp"
#include "tiven/core/client.hpp"
#include "tiven/core/dispatch.hpp"
#include "tiven/core/outside.hpp"

namespace tiven {

namespace {

// The handlers, the reply and time-out callback runner and the GUI-side
// connection-state notifications run on the GUI thread: each class attribute
// becomes the decorator's wrapper, which posts the call and returns at once.
void run_window_methods_on_gui_thread(nb::handle cls) {
    auto wrap = [&](const char *name) { nb::setattr(cls, name, run_in_qt_thread()(cls.attr(name))); };
    for (const HandlerRow *row = handler_rows_begin(); row != handler_rows_end(); ++row)
        wrap(row->handler);
    for (const char *name :
         {"_invoke_callback_in_qt_thread", "_on_connected_qt", "_on_disconnected_qt", "_on_reconnecting_qt"})
        wrap(name);
}

}  // namespace

}  // namespace tiven

NB_MODULE(tiven, m) {
    // Clients may live until the process ends, with their worker threads.
    nanobind::set_leak_warnings(false);
    bridge::init_coroutine_type(m);
    tiven::load_outside(m);
    tiven::create_loop_callbacks(m);
    tiven::bind_client(m);
    tiven::run_window_methods_on_gui_thread(m.attr("Tiven"));
}
