// Text forms of Python values, as the host runtime writes them.
#pragma once

#include <string>
#include <string_view>

#include <nanobind/nanobind.h>

#include "pyutil/compat.hpp"

namespace pyutil {

namespace nb = nanobind;

// UTF-8 of an exact str (no copy of the characters beyond the string_view).
std::string_view utf8(nb::handle text);

std::string str_of(nb::handle value);   // str(value)
std::string repr_of(nb::handle value);  // repr(value)

// str(value) as a Python text, for a value's text form that goes into a
// message (an exact str is returned unchanged). Written out because
// nb::str(x) of an item accessor (`list[i]`, `dict["k"]`) does not convert:
// it merely borrows the item as it is.
nb::str text_form(nb::handle value);

// str(value) with line breaks and other control characters escaped, for
// values that come from peers and end up in log lines: a peer must not be
// able to forge extra log lines.
std::string log_text(nb::handle value);
std::string log_text(std::string_view text);

// json.dumps(value) with the host's defaults.
nb::str json_dumps(nb::handle value);
nb::object json_loads(nb::handle text);
// The JSON text the host's send_json writes for `value`: compact separators,
// characters beyond ASCII as they are.
nb::str json_dumps_compact(nb::handle value);
// The number of bytes of `text` in UTF-8; UnicodeEncodeError for a text that
// has none (a lone surrogate), as the host's own send would raise.
size_t utf8_size(nb::handle text);

inline nb::str make_str(std::string_view text) {
    return nb::steal<nb::str>(PyUnicode_FromStringAndSize(text.data(), (Py_ssize_t) text.size()));
}

}  // namespace pyutil
