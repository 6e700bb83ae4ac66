#include "quastor/core/request_ids.hpp"

#include "pyutil/values.hpp"

namespace quastor {

// message[key] when it is present and true by Python truth, else None.
static nb::object set_value(const nb::dict &message, const char *key) {
    PyObject *value = pyutil::lookup(message, key);
    return value && pyutil::truth(value) ? nb::borrow(value) : nb::none();
}

nb::object incoming_request_id(const nb::dict &message) {
    nb::object id = set_value(message, "request_id");
    return id.is_none() ? set_value(message, "requestId") : id;
}

nb::object outgoing_request_id(const nb::dict &message) {
    nb::object id = incoming_request_id(message);
    return id.is_none() ? nb::object(pyutil::new_uuid_text()) : id;
}

}  // namespace quastor
