// Naming a package installation, finding a workbook's package entry, and
// filing installation errors under the direct package they concern.
#pragma once

#include <nanobind/nanobind.h>

namespace quastor {

namespace nb = nanobind;

// name + "==" + version, plus "[" + sorted extras + "]" when there are extras.
nb::str _get_package_key(nb::object name, nb::object version, nb::object extras);

// The first entry whose "name" equals `package_name` ignoring letter case, or None.
nb::object _find_package_by_name(nb::object packages, nb::object package_name);

// Appends an error text to manager.package_errors[workbook_id][direct or failed package].
void record_package_error(nb::object workbook_id, nb::object failed_package, nb::object error_msg,
                          nb::object direct_package);

// The names of every entry of the workbook's package list (dep_name is not used).
nb::list _find_direct_packages_for_dependency(nb::object workbook_id, nb::object dep_name);

// Letter-case-free form of a name for comparisons; values that are not text stay as they are.
nb::object folded_name(nb::handle name);

void bind_package_records(nb::module_ &m);

}  // namespace quastor
