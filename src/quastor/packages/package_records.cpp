/*
 * Keeps the per-workbook error table in manager().package_errors and reads the package lists in
 * manager().workbook_packages. _get_package_key gives an installation a key that ignores the order
 * of its extras. _find_package_by_name finds a list entry ignoring letter case.
 * record_package_error files an error under the direct package that pulled a dependency in,
 * prefixing the dependency's name. The functions are also exposed to Python through
 * bind_package_records.
 */
#include "quastor/packages/package_records.hpp"

#include "bridge/python_errors.hpp"
#include "quastor/core/module_values.hpp"
#include "pyutil/args.hpp"
#include "pyutil/text.hpp"
#include "pyutil/values.hpp"
#include "quastor/core/connection_manager.hpp"

namespace quastor {

using pyutil::arg_list;
using pyutil::arg_str;

// Any str, subclasses included, is lowered. Anything else comes back unchanged as a new reference.
nb::object folded_name(nb::handle name) {
    if (PyUnicode_Check(name.ptr()))
        return name.attr("lower")();
    return nb::borrow(name);
}

nb::str _get_package_key(nb::object name, nb::object version, nb::object extras) {
    arg_str(name, "_get_package_key", "name");
    arg_str(version, "_get_package_key", "version");
    if (!extras.is_none())
        arg_list(extras, "_get_package_key", "extras");
    nb::object key = name + nb::str("==") + version;
    // Sorting a copy makes ["b","a"] and ["a","b"] give the same key. For example, "pkg", "1.0",
    // ["b","a"] gives "pkg==1.0[a,b]". An empty list gives the same key as None, "pkg==1.0", and
    // extras of mixed types make the sort raise.
    if (!extras.is_none() && nb::len(extras) > 0) {
        nb::object sorted_extras = nb::steal(PySequence_List(extras.ptr()));
        if (!sorted_extras.is_valid() || PyList_Sort(sorted_extras.ptr()) < 0)
            throw nb::python_error();
        key = key + nb::str("[") + nb::str(",").attr("join")(sorted_extras) + nb::str("]");
    }
    return nb::borrow<nb::str>(key);
}

nb::object _find_package_by_name(nb::object packages, nb::object package_name) {
    nb::list entries = arg_list(packages, "_find_package_by_name", "packages");
    arg_str(package_name, "_find_package_by_name", "package_name");
    nb::object wanted = package_name.attr("lower")();
    // Entries before the match that lack "name" raise on indexing. Only a matched entry must be a
    // dict.
    for (nb::handle entry : entries) {
        nb::object name = entry[nb::str("name")];
        if (!name.attr("lower")().equal(wanted))
            continue;
        if (!PyDict_Check(entry.ptr()))
            bridge::raise(PyExc_TypeError, std::string("package entry must be dict, not ") +
                                               Py_TYPE(entry.ptr())->tp_name);
        return nb::borrow(entry);
    }
    return nb::none();
}

void record_package_error(nb::object workbook_id, nb::object failed_package, nb::object error_msg,
                          nb::object direct_package) {
    arg_str(workbook_id, "record_package_error", "workbook_id");
    arg_str(failed_package, "record_package_error", "failed_package");
    arg_str(error_msg, "record_package_error", "error_msg");
    pyutil::arg_optional_str(direct_package, "record_package_error", "direct_package");

    // An empty direct_package counts as absent, like None.
    bool has_direct = !direct_package.is_none() && pyutil::truth(direct_package);
    nb::object target = has_direct ? direct_package : failed_package;
    nb::object by_package = pyutil::entry_or_create(manager().package_errors, workbook_id, [] { return nb::dict(); });
    nb::object texts = by_package.attr("get")(target);
    // A missing key or a stored None both get a new list.
    if (texts.is_none()) {
        texts = nb::list();
        by_package[target] = texts;
    }
    nb::object text = error_msg;
    // The comparison is case-sensitive. For failed "dep", direct "app" and message "boom", app's
    // list gets "Dependency 'dep':\nboom".
    if (has_direct && !direct_package.equal(failed_package))
        text = nb::str("Dependency '") + failed_package + nb::str("':\n") + error_msg;
    texts.attr("append")(text);
}

nb::list _find_direct_packages_for_dependency(nb::object workbook_id, nb::object dep_name) {
    arg_str(workbook_id, "_find_direct_packages_for_dependency", "workbook_id");
    arg_str(dep_name, "_find_direct_packages_for_dependency", "dep_name");
    nb::list names;
    nb::object packages = pyutil::lookup_or(manager().workbook_packages, workbook_id, nb::none());
    if (packages.is_none())
        return names;
    // Every entry's name is returned in list order, whatever dep_name is. A workbook without a
    // list gives an empty list.
    for (nb::handle entry : packages)
        names.append(entry[nb::str("name")]);
    return names;
}

void bind_package_records(nb::module_ &m) {
    m.def("_get_package_key", &_get_package_key, pyutil::param("name"), pyutil::param("version"),
          pyutil::param("extras") = nb::none());
    m.def("_find_package_by_name", &_find_package_by_name, pyutil::param("packages"),
          pyutil::param("package_name"));
    m.def("record_package_error", &record_package_error, pyutil::param("workbook_id"),
          pyutil::param("failed_package"), pyutil::param("error_msg"),
          pyutil::param("direct_package") = nb::none());
    m.def("_find_direct_packages_for_dependency", &_find_direct_packages_for_dependency,
          pyutil::param("workbook_id"), pyutil::param("dep_name"));
}

}  // namespace quastor
