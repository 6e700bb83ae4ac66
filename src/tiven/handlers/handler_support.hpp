// What the message handlers share: the checked message argument, Python's
// text forms and comparisons, console lines on the window, and the binding
// of a handler that only forwards its message to the window.
#pragma once

#include <initializer_list>
#include <string>

#include "pyutil/args.hpp"
#include "pyutil/message.hpp"
#include "pyutil/text.hpp"
#include "pyutil/values.hpp"
#include "tiven/core/client.hpp"
#include "tiven/core/module_values.hpp"
#include "tiven/core/outside.hpp"

namespace tiven::handlers {

using pyutil::field;

// The handler's message, which must be exactly a map.
inline nb::dict message_arg(nb::handle data, const char *handler) {
    return pyutil::arg_dict(data, handler, "data");
}

// The pieces joined as Python joins their text forms (str() of each).
inline nb::str text_of(std::initializer_list<nb::handle> pieces) {
    nb::list parts;
    for (nb::handle piece : pieces)
        parts.append(PyUnicode_CheckExact(piece.ptr()) ? nb::borrow(piece) : nb::object(nb::str(piece)));
    return nb::borrow<nb::str>(nb::str("").attr("join")(parts));
}

// A console line with the console's default colour.
inline void console(nb::handle window, nb::handle text, nb::handle level) {
    window.attr("log_to_console")(text, nb::arg("level") = level);
}

// A console line in a colour, given as the second positional argument.
inline void console(nb::handle window, nb::handle text, nb::handle colour, nb::handle level) {
    window.attr("log_to_console")(text, colour, nb::arg("level") = level);
}

// `key in container`, by the container's own test.
inline bool contains(nb::handle container, nb::handle key) {
    int found = PySequence_Contains(container.ptr(), key.ptr());
    if (found < 0)
        throw nb::python_error();
    return found != 0;
}

// True when a == b by Python's equality.
inline bool equal(nb::handle a, nb::handle b) { return a.equal(b); }

// Binds a handler that hands the whole message, unchanged, to the window
// operation of the same name and does nothing else.
inline void bind_forwarder(ClientClass &cls, const char *name) {
    cls.def(
        name,
        [name](Tiven &client, nb::handle data) {
            nb::dict message = message_arg(data, name);
            client.main_window.attr(name)(message);
        },
        pyutil::param("data"));
}

}  // namespace tiven::handlers
