#include "pyutil/values.hpp"

namespace pyutil {

nb::str new_uuid_text() {
    // Looked up once and kept for the life of the process. Not a function-local
    // static with an initializer: the import may let another thread run, and
    // that thread would wait on the static's guard while holding the GIL.
    static PyObject *uuid4 = nullptr;
    if (!uuid4) {
        nb::object module = nb::module_::import_("uuid");
        uuid4 = nb::object(module.attr("uuid4")).release().ptr();
    }
    return nb::str(nb::handle(uuid4)());
}

}  // namespace pyutil
