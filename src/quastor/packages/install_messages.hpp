// The messages of an installation run, built by plain functions.
//
// Message maps are built here and not inside the coroutines: GCC 12 mishandles
// the lifetime of temporaries in braced initialiser lists inside coroutine
// bodies, so the run's coroutines only pass named values to these builders.
#pragma once

#include <nanobind/nanobind.h>

namespace quastor::install_messages {

namespace nb = nanobind;

// {"type": "pip_output", "workbook_id", "output_type", "message"}
nb::dict progress(nb::handle workbook_id, const char *output_type, nb::handle text);
// {"type": "pip_output", "output_type": "error", "workbook_id", "message"}
nb::dict error_line(nb::handle workbook_id, nb::handle text);
// {"type": "pip_output", "workbook_id", "message"} (no output type)
nb::dict notice(nb::handle workbook_id, nb::handle text);
// {"type": "workbook_packages_update", "workbook_id", "packages"[, "package_errors"]}
nb::dict packages_update(nb::handle workbook_id, nb::handle packages, nb::handle errors_or_null);
// {"type": "package_installation_complete", "workbook_id", "message"}
nb::dict installation_complete(nb::handle workbook_id, nb::handle text);
// {"type": "unload_and_clear_paths", "paths"}
nb::dict unload_paths(nb::handle paths);
// {"type": "save_workbook_packages", "packages"}
nb::dict save_packages(nb::handle packages);
// {"type": "set_package_paths", "old_paths", "new_paths"}
nb::dict set_package_paths(nb::handle old_paths, nb::handle new_paths);
// {"type": "package_paths_updated", "workbook_id", "paths", "old_paths"}
nb::dict paths_updated(nb::handle workbook_id, nb::handle paths, nb::handle old_paths);
// Failure record {"pkg", "spec", "error", "is_direct"}
nb::dict failure_record(nb::handle pkg, nb::handle spec, nb::handle error, nb::handle is_direct);
// Resolved dependency {"name", "version", "extras", "is_direct", "from_dist", "source", "is_error"}
nb::dict resolved_dependency(nb::handle pkg);

}  // namespace quastor::install_messages
