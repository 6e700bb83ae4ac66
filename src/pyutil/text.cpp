/*
 * Converts Python values to UTF-8 std::string and Python text, escapes control characters for log
 * lines, and wraps the json module. The json module and the functions taken from it are looked up
 * once and kept for the process's life. The string_view from utf8 points into the str object's own
 * UTF-8 buffer, so it stays valid only while that str lives.
 */
#include "pyutil/text.hpp"

#include <cstdio>

namespace pyutil {

std::string_view utf8(nb::handle text) {
    Py_ssize_t size = 0;
    const char *data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!data)
        throw nb::python_error();
    return {data, (size_t) size};
}

// Takes ownership of `text`, a new reference or null; null means the call that produced it failed
// with a Python error already set.
static std::string owned_utf8(PyObject *text) {
    if (!text)
        throw nb::python_error();
    nb::object holder = nb::steal(text);
    // Lone surrogates cannot be UTF-8 encoded; show them escaped instead.
    Py_ssize_t size = 0;
    const char *data = PyUnicode_AsUTF8AndSize(text, &size);
    if (data)
        return {data, (size_t) size};
    PyErr_Clear();
    nb::object bytes = nb::steal(PyUnicode_AsEncodedString(text, "utf-8", "backslashreplace"));
    if (!bytes.is_valid())
        throw nb::python_error();
    return {PyBytes_AS_STRING(bytes.ptr()), (size_t) PyBytes_GET_SIZE(bytes.ptr())};
}

std::string str_of(nb::handle value) {
    if (PyUnicode_CheckExact(value.ptr()))
        return owned_utf8(Py_NewRef(value.ptr()));
    return owned_utf8(PyObject_Str(value.ptr()));
}

nb::str text_form(nb::handle value) {
    if (PyUnicode_CheckExact(value.ptr()))
        return nb::borrow<nb::str>(value);
    PyObject *text = PyObject_Str(value.ptr());
    if (!text)
        throw nb::python_error();
    return nb::steal<nb::str>(text);
}

std::string repr_of(nb::handle value) { return owned_utf8(PyObject_Repr(value.ptr())); }

// The first pass escapes ASCII control bytes: "a\nb" becomes a\nb with a literal backslash, and
// ESC (0x1b) becomes \x1b. Bytes 0x80 and above are copied unchanged.
std::string log_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        switch (c) {
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\x%02x", c);
                    out += buf;
                } else {
                    out += (char) c;
                }
        }
    }
    // C1 controls and the Unicode line separators arrive as multi-byte UTF-8.
    std::string cleaned;
    cleaned.reserve(out.size());
    for (size_t i = 0; i < out.size(); ++i) {
        unsigned char c = (unsigned char) out[i];
        // The bounds test stops a cut-off sequence at the end of the text from reading past the
        // buffer; such bytes are copied unchanged.
        if (c == 0xC2 && i + 1 < out.size() && (unsigned char) out[i + 1] >= 0x80 &&
            (unsigned char) out[i + 1] <= 0x9F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", (unsigned char) out[i + 1]);
            cleaned += buf;
            ++i;
        } else if (c == 0xE2 && i + 2 < out.size() && (unsigned char) out[i + 1] == 0x80 &&
                   ((unsigned char) out[i + 2] == 0xA8 || (unsigned char) out[i + 2] == 0xA9)) {
            cleaned += (unsigned char) out[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            cleaned += out[i];
        }
    }
    return cleaned;
}

std::string log_text(nb::handle value) { return log_text(str_of(value)); }

static nb::object json_module() {
    static PyObject *module = nullptr;
    if (!module) {
        module = PyImport_ImportModule("json");
        if (!module)
            throw nb::python_error();
    }
    return nb::borrow(module);
}

nb::str json_dumps(nb::handle value) {
    static PyObject *dumps = nullptr;
    if (!dumps)
        dumps = nb::object(json_module().attr("dumps")).release().ptr();
    // The result of dumps is treated as a str without a type check.
    return nb::borrow<nb::str>(nb::handle(dumps)(value));
}

nb::str json_dumps_compact(nb::handle value) {
    static PyObject *encode = nullptr;
    if (!encode) {
        // Built once with ensure_ascii off and compact separators, so {"a": [1, 2]} encodes as
        // {"a":[1,2]} and non-ASCII characters stay as they are.
        nb::object encoder = json_module().attr("JSONEncoder")(nb::arg("ensure_ascii") = false,
                                                               nb::arg("separators") = nb::make_tuple(",", ":"));
        encode = nb::object(encoder.attr("encode")).release().ptr();
    }
    return nb::borrow<nb::str>(nb::handle(encode)(value));
}

size_t utf8_size(nb::handle text) {
    Py_ssize_t size = 0;
    // Python's UTF-8 conversion fails for a text holding a lone surrogate and for a value that is
    // not a str, and that error is thrown.
    if (!PyUnicode_AsUTF8AndSize(text.ptr(), &size))
        throw nb::python_error();
    return (size_t) size;
}

nb::object json_loads(nb::handle text) {
    static PyObject *loads = nullptr;
    if (!loads)
        loads = nb::object(json_module().attr("loads")).release().ptr();
    return nb::handle(loads)(text);
}

}  // namespace pyutil
