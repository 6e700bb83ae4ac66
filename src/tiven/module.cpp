// Loading the client module: the outside names and module values, the class
// `Tiven` with its core operations and window handlers, and the GUI-thread
// wrapping of the methods that touch the window.
#include <nanobind/nanobind.h>

#include "bridge/coroutine_object.hpp"
#include "pyutil/module_setup.hpp"
#include "tiven/core/client.hpp"
#include "tiven/core/dispatch.hpp"
#include "tiven/core/loop_callbacks.hpp"
#include "tiven/core/module_values.hpp"
#include "tiven/core/outside.hpp"
#include "tiven/handlers/bindings.hpp"

namespace tiven {

namespace {

// The handlers, the reply and time-out callback runner and the GUI-side
// connection-state notifications run on the GUI thread: each class attribute
// becomes the decorator's wrapper, which posts the call and returns at once.
void run_window_methods_on_gui_thread(nb::handle cls) {
    nb::object decorator = run_in_qt_thread();
    auto wrap = [&](const char *name) { nb::setattr(cls, name, decorator(cls.attr(name))); };
    for (const HandlerRow *row = handler_rows_begin(); row != handler_rows_end(); ++row)
        wrap(row->handler);
    for (const char *name :
         {"_invoke_callback_in_qt_thread", "_on_connected_qt", "_on_disconnected_qt", "_on_reconnecting_qt"})
        wrap(name);
}

// The window handlers are bound after the core's operations and before the
// GUI-thread wrapping, which replaces each of them on the class.
void set_up(nb::module_ &m) {
    attach_module(m);
    bridge::init_coroutine_type(m);
    load_outside(m);
    publish_connection_settings(m);
    create_loop_callbacks();
    ClientClass cls = bind_client(m);
    handlers::bind_workbook_handlers(cls);
    handlers::bind_package_handlers(cls);
    handlers::bind_console_handlers(cls);
    handlers::bind_editor_event_handlers(cls);
    handlers::bind_debug_settings_handlers(cls);
    run_window_methods_on_gui_thread(cls);
}

pyutil::ModuleDefinition definition("tiven", &set_up);

}  // namespace

}  // namespace tiven

extern "C" NB_EXPORT PyObject *PyInit_tiven(void) { return tiven::definition.init(); }
