// Conversions between the add-in's event configuration (grouped by object)
// and the broker's registration maps (keyed by (object id, event name)).
#include "quastor/events/events.hpp"

#include "quastor/events/bindings.hpp"
#include "quastor/core/module_values.hpp"
#include "pyutil/args.hpp"
#include "pyutil/text.hpp"
#include "pyutil/values.hpp"

namespace quastor {

namespace {

// dict(value): a shallow copy of a map (or of a list of key-value pairs, as
// the host's dict() takes it), or null when the value cannot be copied.
nb::object copy_of(nb::handle value) {
    PyObject *copy = PyObject_CallOneArg((PyObject *) &PyDict_Type, value.ptr());
    if (!copy) {
        if (!PyErr_ExceptionMatches(PyExc_Exception))
            throw nb::python_error();
        PyErr_Clear();
        return nb::object();
    }
    return nb::steal(copy);
}

// The key's two elements, unpacked as the host unpacks a pair; false when
// the key does not unpack into exactly two.
bool unpack_pair(nb::handle key, nb::object &first, nb::object &second) {
    PyObject *items = PyTuple_Check(key.ptr()) ? Py_NewRef(key.ptr()) : PySequence_Tuple(key.ptr());
    if (!items) {
        if (!PyErr_ExceptionMatches(PyExc_Exception))
            throw nb::python_error();
        PyErr_Clear();
        return false;
    }
    nb::object tuple = nb::steal(items);
    if (PyTuple_GET_SIZE(items) != 2)
        return false;
    first = nb::borrow(PyTuple_GET_ITEM(items, 0));
    second = nb::borrow(PyTuple_GET_ITEM(items, 1));
    return true;
}

}  // namespace

// Peer values quoted in warnings are cut short: an object id of a megabyte
// must not make a megabyte log line.
std::string quoted_for_log(nb::handle value) {
    constexpr size_t kQuotedChars = 80;  // characters of the value's repr() kept
    std::string text = pyutil::repr_of(value);
    if (text.size() > kQuotedChars)
        text = text.substr(0, kQuotedChars) + "...";
    return pyutil::log_text(text);
}

void SkippedEntries::note(std::string reason) {
    if (count_++ == 0)
        first_ = std::move(reason);
}

void SkippedEntries::report() const {
    if (count_ == 0)
        return;
    log().warning("Skipped " + std::to_string(count_) + " malformed " +
                  (count_ == 1 ? "entry" : "entries") + " of " + where_ + " (first: " + first_ +
                  ")");
}

nb::dict events_from_addin_to_ide(nb::object config, std::string_view where) {
    nb::dict objects = pyutil::arg_dict(config, "_events_from_addin_to_ide", "config");
    nb::dict result;
    SkippedEntries skipped{std::string(where)};
    for (auto [object_id, entry] : objects) {
        if (!PyDict_Check(entry.ptr())) {
            skipped.note("object " + quoted_for_log(object_id) + " is not a map");
            continue;
        }
        PyObject *object_type = pyutil::lookup(entry, "ObjectType");
        PyObject *events = pyutil::lookup(entry, "events");
        if (!object_type) {
            skipped.note("object " + quoted_for_log(object_id) + " has no \"ObjectType\"");
            continue;
        }
        if (!events || !PyDict_Check(events)) {
            skipped.note("object " + quoted_for_log(object_id) + " has no \"events\" map");
            continue;
        }
        for (auto [event_name, event_config] : nb::borrow<nb::dict>(events)) {
            nb::object registration = copy_of(event_config);
            if (!registration.is_valid()) {
                skipped.note("event " + quoted_for_log(event_name) + " of object " +
                             quoted_for_log(object_id) + " is not a map");
                continue;
            }
            registration["object_type"] = nb::handle(object_type);
            result[nb::make_tuple(object_id, event_name)] = registration;
        }
    }
    skipped.report();
    return result;
}

nb::dict events_from_ide_to_addin(nb::object events, std::string_view where) {
    nb::dict registrations = pyutil::arg_dict(events, "_events_from_ide_to_addin", "events");
    nb::dict result;
    SkippedEntries skipped{std::string(where)};
    for (auto [key, registration] : registrations) {
        nb::object object_id, event_name;
        if (!unpack_pair(key, object_id, event_name)) {
            skipped.note("key " + quoted_for_log(key) + " is not an (object id, event name) pair");
            continue;
        }
        if (!PyDict_Check(registration.ptr())) {
            skipped.note("registration " + quoted_for_log(key) + " is not a map");
            continue;
        }
        PyObject *entry = pyutil::lookup(result, object_id);
        if (!entry) {
            // The object's first registration names its type.
            PyObject *object_type = pyutil::lookup(registration, "object_type");
            if (!object_type) {
                skipped.note("registration " + quoted_for_log(key) + " has no \"object_type\"");
                continue;
            }
            nb::dict created;
            created["ObjectType"] = nb::handle(object_type);
            created["events"] = nb::dict();
            result[object_id] = created;
            entry = created.ptr();
        }
        nb::handle object_events = pyutil::lookup(entry, "events");
        object_events[event_name] = copy_of(registration);
    }
    skipped.report();
    return result;
}

void bind_event_formats(nb::module_ &m) {
    m.def(
        "_events_from_addin_to_ide",
        [](nb::object config) { return events_from_addin_to_ide(config); },
        pyutil::param("config"));
    m.def(
        "_events_from_ide_to_addin",
        [](nb::object events) { return events_from_ide_to_addin(events); },
        pyutil::param("events"));
    // Levels of an object tree shown in the event manager view; deeper
    // objects are left out (read at each build).
    m.attr("MAX_OBJECT_TREE_DEPTH") = 128;
}

}  // namespace quastor
