#include "quastor/core/request_ids.hpp"


namespace quastor {

static nb::object set_value(const nb::dict &message, const char *key) {
    PyObject *value = PyDict_GetItemString(message.ptr(), key);
    if (!value)
        return nb::none();
    int truth = PyObject_IsTrue(value);
    if (truth < 0)
        throw nb::python_error();
    return truth ? nb::borrow(value) : nb::none();
}

nb::object incoming_request_id(const nb::dict &message) {
    nb::object id = set_value(message, "request_id");
    return id.is_none() ? set_value(message, "requestId") : id;
}

nb::object outgoing_request_id(const nb::dict &message) {
    nb::object id = incoming_request_id(message);
    return id.is_none() ? nb::object(new_uuid_text()) : id;
}

nb::str new_uuid_text() {
    static PyObject *uuid4 = nullptr;
    if (!uuid4) {
        nb::object module = nb::module_::import_("uuid");
        uuid4 = nb::object(module.attr("uuid4")).release().ptr();
    }
    return nb::str(nb::handle(uuid4)());
}

}  // namespace quastor
