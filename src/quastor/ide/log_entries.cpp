// The add-in's own log entries ("log_entry"), re-logged in the broker's log:
// one record per entry, on the logger "addin." + the script that wrote it
// (taken from the entry's "caller") or on "addin", at the entry's level.
//
// The entry's text comes from a peer, so its control characters (line breaks
// above all) are escaped before it is logged, as is the script name that
// becomes part of the logger name: an entry can never add lines of its own to
// the broker's log. The parts are only turned into text when the record will
// actually be written.
#include <string>

#include "quastor/core/handler_support.hpp"
#include "quastor/ide/bindings.hpp"
#include "quastor/core/module_values.hpp"
#include "pyutil/args.hpp"
#include "pyutil/logger.hpp"
#include "pyutil/message.hpp"
#include "pyutil/text.hpp"
#include "pyutil/values.hpp"

namespace quastor {

using bridge::Task;
using pyutil::field;

namespace {

constexpr const char *kOperation = "handle_log_entry";

[[noreturn]] void raise_field_type(const char *key, nb::handle value) {
    PyErr_Format(PyExc_TypeError, "log_entry field '%s' must be str, not %s", key, Py_TYPE(value.ptr())->tp_name);
    throw nb::python_error();
}

pyutil::Logger addin_logger(nb::handle name) { return pyutil::Logger(module_value("get_logger")(name)); }

pyutil::Level entry_level(const nb::object &level_name) {
    if (!PyUnicode_Check(level_name.ptr()))
        raise_field_type("level", level_name);
    std::string upper = pyutil::str_of(level_name.attr("upper")());
    if (upper == "ERROR") return pyutil::ERROR;
    if (upper == "WARNING") return pyutil::WARNING;
    if (upper == "INFO") return pyutil::INFO;
    return pyutil::DEBUG;  // DEBUG, empty, and names outside the mapping (warn, critical)
}

// "/name.js:line:column": the first such location in the caller names the
// script that wrote the entry.
nb::handle script_location_pattern() {
    static PyObject *pattern =
        nb::object(nb::module_::import_("re").attr("compile")(R"(/([^/]+\.js):\d+:\d+)")).release().ptr();
    return pattern;
}

// "addin." + the caller's script name (its file name without ".js"), or
// "addin" when the caller names no script.
nb::str logger_name(const nb::object &caller) {
    if (!pyutil::truth(caller))
        return nb::str("addin");
    if (!PyUnicode_Check(caller.ptr()))
        raise_field_type("caller", caller);
    nb::object match = script_location_pattern().attr("search")(caller);
    if (match.is_none())
        return nb::str("addin");
    nb::object script = match.attr("group")(1).attr("replace")(".js", "");
    return pyutil::make_str("addin." + pyutil::log_text(script));
}

// A map or list part as JSON text; any other part (or one that JSON cannot
// hold) in its ordinary text form.
std::string part_text(nb::handle part) {
    if (PyDict_Check(part.ptr()) || PyList_Check(part.ptr())) {
        try {
            return pyutil::str_of(pyutil::json_dumps(part));
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError))
                throw;
            pyutil::Logger fallback = addin_logger(nb::str("addin"));
            if (fallback.enabled(pyutil::DEBUG))
                fallback.debug("Failed to serialize object: " + pyutil::log_text(e.value()));
        }
    }
    return pyutil::str_of(part);
}

std::string joined_parts(const nb::object &parts) {
    std::string text;
    bool first = true;
    for (nb::handle part : parts) {
        if (!first)
            text += ' ';
        text += part_text(part);
        first = false;
    }
    return text;
}

}  // namespace

Task<> handle_log_entry(nb::object client_id, nb::object message) {
    nb::dict entry = checked_message(client_id, message, kOperation);

    pyutil::Level level = entry_level(field(entry, "level", nb::str("DEBUG")));
    nb::object parts = field(entry, "messages", nb::list());
    // An entry whose parts cannot be iterated is refused whether or not it
    // would be written.
    nb::object part_iterator = nb::steal(PyObject_GetIter(parts.ptr()));
    if (!part_iterator.is_valid())
        throw nb::python_error();
    nb::str name = logger_name(field(entry, "caller", nb::str("")));

    pyutil::Logger target = addin_logger(name);
    if (target.enabled(level))
        target.log(level, pyutil::log_text(joined_parts(part_iterator)));
    co_return;
}

void bind_log_entry_handlers(nb::module_ &m) {
    bind_handlers(m, {{kOperation, &handle_log_entry}});
}

}  // namespace quastor
