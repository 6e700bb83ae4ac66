#include "quastor/packages/package_names.hpp"

#include <regex>
#include <string>

#include "bridge/python_errors.hpp"
#include "pyutil/text.hpp"

namespace quastor {

namespace {

// Characters of a package or extra name, and of a version.
constexpr size_t kMaxNameLength = 200;
constexpr size_t kMaxVersionLength = 100;

// A distribution or extra name: letters, digits, ".", "_" and "-", starting
// and ending with a letter or digit (so never an option such as "--target").
const std::regex &name_pattern() {
    static const std::regex pattern("^[A-Za-z0-9]([A-Za-z0-9._-]*[A-Za-z0-9])?$");
    return pattern;
}

// An exact version: epoch, release, pre-, post- and dev-release parts and a
// local label, in any of the spellings the packaging rules accept.
const std::regex &version_pattern() {
    static const std::regex pattern(
        "^v?([0-9]+!)?[0-9]+(\\.[0-9]+)*"
        "([-_.]?(a|b|c|rc|alpha|beta|pre|preview)[-_.]?[0-9]*)?"
        "(-[0-9]+|[-_.]?(post|rev|r)[-_.]?[0-9]*)?"
        "([-_.]?dev[-_.]?[0-9]*)?"
        "(\\+[a-z0-9]+([-_.][a-z0-9]+)*)?$",
        std::regex::icase);
    return pattern;
}

bool matches(nb::handle value, const std::regex &pattern, size_t max_length) {
    if (!PyUnicode_CheckExact(value.ptr()))
        return false;
    std::string_view text = pyutil::utf8(value);
    if (text.empty() || text.size() > max_length)
        return false;
    return std::regex_match(text.begin(), text.end(), pattern);
}

}  // namespace

std::string install_request_problem(nb::handle name, nb::handle version, nb::handle extras,
                                    bool allow_empty_version) {
    if (!matches(name, name_pattern(), kMaxNameLength))
        return "Invalid package name " + pyutil::repr_of(name) +
               ": use letters, digits, '.', '_' and '-', starting and ending with a letter or digit";
    bool empty_version = PyUnicode_CheckExact(version.ptr()) && PyUnicode_GET_LENGTH(version.ptr()) == 0;
    if (!(allow_empty_version && empty_version) && !matches(version, version_pattern(), kMaxVersionLength))
        return "Invalid version " + pyutil::repr_of(version) + " for package " + pyutil::str_of(name) +
               ": an exact version such as 1.2.3 is required";
    if (extras.is_none())
        return {};
    if (!PyList_Check(extras.ptr()))
        return "Invalid extras " + pyutil::repr_of(extras) + " for package " + pyutil::str_of(name) +
               ": a list of extra names is required";
    nb::list items = nb::borrow<nb::list>(extras);
    for (nb::handle extra : items) {
        if (!matches(extra, name_pattern(), kMaxNameLength))
            return "Invalid extra " + pyutil::repr_of(extra) + " for package " + pyutil::str_of(name) +
                   ": use letters, digits, '.', '_' and '-', starting and ending with a letter or digit";
    }
    return {};
}

void check_install_request(nb::handle name, nb::handle version, nb::handle extras) {
    std::string problem = install_request_problem(name, version, extras, false);
    if (!problem.empty())
        bridge::raise(PyExc_ValueError, problem);
}

}  // namespace quastor
