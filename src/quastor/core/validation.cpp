// The whole text must match (a trailing line feed is refused), exactly as
// the module's VALID_ID_PATTERN and VALID_PYTHON_IDENTIFIER_PART describe:
// "^[a-zA-Z0-9_-]+$" and "^[a-zA-Z_][a-zA-Z0-9_]*$".
#include "quastor/core/validation.hpp"

#include <string_view>
#include <unordered_set>

#include "pyutil/args.hpp"
#include "pyutil/text.hpp"

namespace quastor {

namespace {

// Characters of a Python identifier or a client id.
constexpr Py_ssize_t kMaxNameLength = 256;

// The set is static and shared by every caller, and only load_python_keywords fills it; until that
// has run, neither identifier path refuses a keyword.
std::unordered_set<std::string> &python_keywords() {
    static std::unordered_set<std::string> words;
    return words;
}

// Only the ASCII ranges count, so each byte of a multi-byte UTF-8 sequence is neither a letter nor
// a digit here.
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// A part needs a letter or underscore first, then only letters, digits or underscores: "_x1"
// passes, "1x" fails on its first character, and "" fails before the loop.
bool is_identifier_part(std::string_view part) {
    if (part.empty() || !(is_ascii_letter(part[0]) || part[0] == '_'))
        return false;
    for (char c : part)
        if (!(is_ascii_letter(c) || is_ascii_digit(c) || c == '_'))
            return false;
    return true;
}

// An empty id passes the loop without any check, so emptiness is tested last: "a-b_9" passes,
// "a.b" fails at the dot.
bool is_client_id_text(std::string_view id) {
    for (char c : id)
        if (!(is_ascii_letter(c) || is_ascii_digit(c) || c == '_' || c == '-'))
            return false;
    return !id.empty();
}

// Builds the (valid, error) tuple that the Python-facing validators return; a valid result carries
// "".
nb::tuple as_tuple(const Validation &v) { return nb::make_tuple(v.first, nb::str(v.second.c_str())); }

// A name with a non-ASCII character is refused at its first bad part; the
// parts are taken from Python so that any text (lone surrogates included)
// comes back in the error unchanged.
Validation check_non_ascii_identifier(nb::handle name) {
    // Splitting on "." gives an empty part for a leading, trailing or doubled dot, so "a..b"
    // yields ["a", "", "b"] and fails at the empty part.
    nb::list parts = nb::borrow<nb::list>(name.attr("split")("."));
    for (nb::handle part : parts) {
        if (PyUnicode_GET_LENGTH(part.ptr()) == 0)
            return {false, "Name contains empty parts"};
        // The string's own ASCII flag is tested first, so a part with a non-ASCII character is
        // refused before its UTF-8 text is scanned.
        if (!PyUnicode_IS_ASCII(part.ptr()) || !is_identifier_part(pyutil::utf8(part)))
            return {false, "Invalid identifier: " + pyutil::str_of(part)};
        if (python_keywords().count(std::string(pyutil::utf8(part))))
            return {false, "Python keyword not allowed: " + pyutil::str_of(part)};
    }
    return {true, ""};  // unreachable: a non-ASCII character is in some part
}

}  // namespace

// Inserting into a set, so calling this again adds nothing new.
void load_python_keywords() {
    nb::object kwlist = nb::module_::import_("keyword").attr("kwlist");
    for (nb::handle word : kwlist)
        python_keywords().insert(std::string(pyutil::utf8(word)));
}

Validation check_python_identifier(nb::handle name) {
    // Length counts characters (code points), not UTF-8 bytes.
    Py_ssize_t length = PyUnicode_GET_LENGTH(name.ptr());
    if (length == 0)
        return {false, "Name cannot be empty"};
    // 256 characters pass, 257 are refused.
    if (length > kMaxNameLength)
        return {false, "Name too long (max 256 characters)"};
    // Only non-ASCII names take the Python split path; the rest are split here on the UTF-8 view.
    if (!PyUnicode_IS_ASCII(name.ptr()))
        return check_non_ascii_identifier(name);
    // For ASCII text the UTF-8 bytes are the characters one to one, so byte offsets are character
    // offsets.
    std::string_view text = pyutil::utf8(name);
    size_t start = 0;
    for (;;) {
        size_t dot = text.find('.', start);
        // Trace of "pkg.mod": the dot is at 3, so the part is "pkg"; start becomes 4, find returns
        // npos, and substr(4, npos) takes the rest, "mod".
        std::string_view part = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
        if (part.empty())
            return {false, "Name contains empty parts"};
        if (!is_identifier_part(part))
            return {false, "Invalid identifier: " + std::string(part)};
        if (python_keywords().count(std::string(part)))
            return {false, "Python keyword not allowed: " + std::string(part)};
        // The break comes after the checks, so the last part (or a name without dots) is checked
        // too; "a." fails on its empty last part.
        if (dot == std::string_view::npos)
            break;
        start = dot + 1;
    }
    return {true, ""};
}

Validation check_client_id(nb::handle client_id) {
    Py_ssize_t length = PyUnicode_GET_LENGTH(client_id.ptr());
    if (length == 0)
        return {false, "Client ID cannot be empty"};
    if (length > kMaxNameLength)
        return {false, "Client ID too long (max 256 characters)"};
    // The ASCII test comes first, so the scan only sees one-byte characters.
    if (!PyUnicode_IS_ASCII(client_id.ptr()) || !is_client_id_text(pyutil::utf8(client_id)))
        return {false, "Client ID contains invalid characters"};
    return {true, ""};
}

// Returns "" for a valid name and then leaves type_error untouched; only a TypeError is turned
// into the reason, and any other Python error propagates.
std::string invalid_name_problem(nb::handle name, const char *label, std::exception_ptr &type_error) {
    std::string problem;
    try {
        auto [valid, error] =
            check_python_identifier(pyutil::arg_str(name, "validate_python_identifier", "name"));
        if (valid)
            return "";
        problem = error;
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_TypeError))
            throw;
        // Holds the exception so the caller can re-raise it after using the refusal text.
        type_error = std::current_exception();
        problem = pyutil::str_of(e.value());
    }
    // For name 5 and label "module" this gives "Invalid module name '5': " followed by the
    // TypeError's text.
    return std::string("Invalid ") + label + " name '" + pyutil::str_of(name) + "': " + problem;
}

// The argument is checked as text under this function's Python name before validation.
nb::tuple validate_python_identifier(nb::object name) {
    return as_tuple(check_python_identifier(pyutil::arg_str(name, "validate_python_identifier", "name")));
}

nb::tuple validate_client_id(nb::object client_id) {
    return as_tuple(check_client_id(pyutil::arg_str(client_id, "validate_client_id", "client_id")));
}

}  // namespace quastor
