/*
 * Keeps the attached module and reads its published names and connection settings from it at each
 * call, so a value replaced at run time counts from its next use. attach_module comes first; log()
 * alone copes with an unattached module or a missing logger by returning a logger that writes
 * nothing. connection_settings turns each limit into a Python float or int, or None for a lifted
 * setting.
 */
#include "tiven/core/module_values.hpp"

#include <optional>

namespace tiven {

namespace {

pyutil::ModuleValues values;

nb::object as_float(std::optional<double> seconds) {
    return seconds ? nb::object(nb::float_(*seconds)) : nb::object(nb::none());
}

// A byte count, cut toward zero; a number too large for the library's int
// comparisons or not finite is refused by PyLong_FromDouble.
nb::object as_int(std::optional<double> bytes) {
    if (!bytes)
        return nb::none();
    PyObject *count = PyLong_FromDouble(*bytes);
    if (!count)
        throw nb::python_error();
    return nb::steal(count);
}

nb::object output_level(const char *name) { return values.get("OutputLevel").attr(name); }

}  // namespace

const pyutil::ModuleValues &module_values() { return values; }

void attach_module(nb::module_ &m) { values.attach(m); }

pyutil::Logger log() {
    if (!values.attached())
        return pyutil::Logger();
    // find may return an invalid object, so a deleted logger gives the silent logger here.
    nb::object logger = values.find("logger");
    return logger.is_valid() ? pyutil::Logger(std::move(logger)) : pyutil::Logger();
}

nb::object run_in_qt_thread() { return values.get("run_in_qt_thread"); }

nb::object level_simple() { return output_level("SIMPLE"); }
nb::object level_detailed() { return output_level("DETAILED"); }

void publish_connection_settings(nb::module_ &m) {
    m.attr("PING_INTERVAL") = kPingInterval;
    m.attr("PING_TIMEOUT") = kPingTimeout;
    m.attr("CLOSE_TIMEOUT") = kCloseTimeout;
    m.attr("MAX_INCOMING_MESSAGE") = kMaxIncomingMessage;
}

ConnectionSettings connection_settings() {
    ConnectionSettings settings;
    settings.ping_interval = as_float(values.limit("PING_INTERVAL", kPingInterval));
    settings.ping_timeout = as_float(values.limit("PING_TIMEOUT", kPingTimeout));
    settings.close_timeout = as_float(values.limit("CLOSE_TIMEOUT", kCloseTimeout));
    // The integer default goes in as a double so one limit reader serves all four; as_int turns it
    // back, e.g. 67108864.0 becomes 67108864.
    settings.max_incoming_message = as_int(values.limit("MAX_INCOMING_MESSAGE", (double) kMaxIncomingMessage));
    return settings;
}

}  // namespace tiven
