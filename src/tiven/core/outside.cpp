#include "tiven/core/outside.hpp"

#include "pyutil/module_values.hpp"
#include "tiven/core/module_values.hpp"

namespace tiven {

namespace {

// Where the window package and the product package are installed, for a
// module loaded outside its package.
constexpr const char *kWindowPackage = "vexolt_master.ide.gui";
constexpr const char *kProductPackage = "vexolt_master";

struct Libraries {
    nb::object qtimer, qmessagebox, plain_text;
    nb::object websockets, connection_closed, connection_closed_ok;
    bool takes_proxy = false;
};

Libraries *libraries = nullptr;  // kept for the life of the process

// A module of the window package, beside this one.
nb::object window_module(const char *name) {
    return pyutil::import_relative(module_values().module(), name, 1, kWindowPackage);
}

void publish_window_names(nb::module_ &m) {
    // The product's logging configuration lives at the top of the product
    // package, three levels above vexolt_master.ide.gui.tiven.
    nb::object logging_config = pyutil::import_relative(m, "logging_config", 3, kProductPackage);
    // Each value is read into an object before it is stored: assigning an
    // attribute accessor directly would evaluate it where a failed look-up
    // cannot raise.
    nb::object logger = logging_config.attr("get_logger")(m.attr("__name__"));
    nb::object decorator = window_module("qt_thread").attr("run_in_qt_thread");
    nb::object levels = window_module("output_level").attr("OutputLevel");
    m.attr("logger") = logger;
    m.attr("run_in_qt_thread") = decorator;
    m.attr("OutputLevel") = levels;
}

bool takes_keyword(nb::handle function, const char *keyword) {
    nb::object parameters = nb::module_::import_("inspect").attr("signature")(function).attr("parameters");
    int found = PySequence_Contains(parameters.ptr(), nb::str(keyword).ptr());
    if (found < 0)
        throw nb::python_error();
    return found == 1;
}

}  // namespace

void load_outside(nb::module_ &m) {
    publish_window_names(m);
    auto *found = new Libraries();
    nb::object qt_core = nb::module_::import_("PySide6.QtCore");
    found->qtimer = qt_core.attr("QTimer");
    found->qmessagebox = nb::module_::import_("PySide6.QtWidgets").attr("QMessageBox");
    found->plain_text = qt_core.attr("Qt").attr("TextFormat").attr("PlainText");

    found->websockets = nb::module_::import_("websockets");
    nb::object exceptions = nb::module_::import_("websockets.exceptions");
    found->connection_closed = exceptions.attr("ConnectionClosed");
    found->connection_closed_ok = exceptions.attr("ConnectionClosedOK");
    found->takes_proxy = takes_keyword(found->websockets.attr("connect"), "proxy");
    libraries = found;
}

nb::object monaco_editor_class() { return window_module("monaco_editor").attr("MonacoEditor"); }

nb::handle qtimer() { return libraries->qtimer; }
nb::handle qmessagebox() { return libraries->qmessagebox; }
nb::handle qt_plain_text() { return libraries->plain_text; }

nb::object websocket_connect() { return libraries->websockets.attr("connect"); }
nb::handle connection_closed_error() { return libraries->connection_closed; }
nb::handle connection_closed_ok() { return libraries->connection_closed_ok; }
bool connect_takes_proxy() { return libraries->takes_proxy; }

}  // namespace tiven
