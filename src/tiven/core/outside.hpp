// What the client uses of its surroundings: the product's logger, the IDE
// window package (GUI-thread decorator, console levels, editor widget), the
// Qt classes of its handlers and the WebSocket library. Looked up once by the
// module set-up, except the editor widget class, imported at each use.
#pragma once

#include <nanobind/nanobind.h>

#include "pyutil/logger.hpp"

namespace tiven {

namespace nb = nanobind;

void load_outside(nb::module_ &m);

const pyutil::Logger &log();

// The GUI-thread decorator of the window package.
nb::handle run_in_qt_thread();

// OutputLevel.SIMPLE and OutputLevel.DETAILED.
nb::handle level_simple();
nb::handle level_detailed();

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
