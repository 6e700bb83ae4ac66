// What the client uses of its surroundings. The names the module publishes
// (the product's logger, the window package's GUI-thread decorator and
// console levels) are read through the module at each use (module_values.hpp);
// the library handles below, which the module does not publish, are looked
// up once by the set-up; the editor widget class is imported at each use.
#pragma once

#include <nanobind/nanobind.h>

namespace tiven {

namespace nb = nanobind;

// Publishes `logger`, `run_in_qt_thread` and `OutputLevel` on the module and
// looks up the library handles.
void load_outside(nb::module_ &m);

// The editor widget class, imported from the window package at each call.
nb::object monaco_editor_class();

nb::handle qtimer();        // PySide6.QtCore.QTimer
nb::handle qmessagebox();   // PySide6.QtWidgets.QMessageBox
nb::handle qt_plain_text(); // PySide6.QtCore.Qt.TextFormat.PlainText

// The WebSocket library's connect and its connection-closed errors.
nb::object websocket_connect();
nb::handle connection_closed_error();
nb::handle connection_closed_ok();
// True when connect() takes `proxy` (newer library versions read proxies
// from the environment unless told not to).
bool connect_takes_proxy();

}  // namespace tiven
