#include "tiven/core/outside.hpp"

#include <string>

namespace tiven {

namespace {

struct Outside {
    pyutil::Logger logger;
    nb::object run_in_qt_thread;
    nb::object simple, detailed;
    nb::object qtimer, qmessagebox, plain_text;
    nb::object websockets, connection_closed, connection_closed_ok;
    std::string package;  // the window package, for the editor import
    bool takes_proxy = false;
};

Outside *outside = nullptr;

nb::object import_module(const std::string &name, const std::string &package) {
    nb::object import = nb::module_::import_("importlib").attr("import_module");
    if (package.empty())
        return import(nb::str(name.c_str()));
    return import(nb::str(name.c_str()), nb::str(package.c_str()));
}

// The window package and the product package that hold this module; when
// the module is loaded outside its package, the installed names are used.
std::string package_of(nb::module_ &m) {
    std::string name = nb::borrow<nb::str>(m.attr("__name__")).c_str();
    size_t dot = name.rfind('.');
    return dot == std::string::npos ? std::string("vexolt_master.ide.gui") : name.substr(0, dot);
}

nb::object sibling(const Outside &o, const char *name) {
    return import_module(std::string(".") + name, o.package);
}

// The product's logging configuration lives at the top of the product package.
nb::object logging_config() { return import_module("vexolt_master.logging_config", ""); }

}  // namespace

void load_outside(nb::module_ &m) {
    auto *o = new Outside();  // kept for the life of the process
    o->package = package_of(m);
    nb::object logger = logging_config().attr("get_logger")(m.attr("__name__"));
    m.attr("logger") = logger;
    o->logger = pyutil::Logger(logger);

    o->run_in_qt_thread = sibling(*o, "qt_thread").attr("run_in_qt_thread");
    nb::object levels = sibling(*o, "output_level").attr("OutputLevel");
    o->simple = levels.attr("SIMPLE");
    o->detailed = levels.attr("DETAILED");
    m.attr("run_in_qt_thread") = o->run_in_qt_thread;
    m.attr("OutputLevel") = levels;

    o->qtimer = nb::module_::import_("PySide6.QtCore").attr("QTimer");
    o->qmessagebox = nb::module_::import_("PySide6.QtWidgets").attr("QMessageBox");
    o->plain_text = nb::module_::import_("PySide6.QtCore").attr("Qt").attr("TextFormat").attr("PlainText");

    o->websockets = nb::module_::import_("websockets");
    nb::object exceptions = nb::module_::import_("websockets.exceptions");
    o->connection_closed = exceptions.attr("ConnectionClosed");
    o->connection_closed_ok = exceptions.attr("ConnectionClosedOK");
    nb::object parameters =
        nb::module_::import_("inspect").attr("signature")(o->websockets.attr("connect")).attr("parameters");
    int takes_proxy = PySequence_Contains(parameters.ptr(), nb::str("proxy").ptr());
    if (takes_proxy < 0)
        throw nb::python_error();
    o->takes_proxy = takes_proxy == 1;
    outside = o;
}

const pyutil::Logger &log() {
    static const pyutil::Logger disabled;
    return outside ? outside->logger : disabled;
}

nb::handle run_in_qt_thread() { return outside->run_in_qt_thread; }
nb::handle level_simple() { return outside->simple; }
nb::handle level_detailed() { return outside->detailed; }

nb::object monaco_editor_class() { return sibling(*outside, "monaco_editor").attr("MonacoEditor"); }

nb::handle qtimer() { return outside->qtimer; }
nb::handle qmessagebox() { return outside->qmessagebox; }
nb::handle qt_plain_text() { return outside->plain_text; }

nb::object websocket_connect() { return outside->websockets.attr("connect"); }
nb::handle connection_closed_error() { return outside->connection_closed; }
nb::handle connection_closed_ok() { return outside->connection_closed_ok; }
bool connect_takes_proxy() { return outside->takes_proxy; }

}  // namespace tiven
