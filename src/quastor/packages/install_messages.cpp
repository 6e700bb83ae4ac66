/*
 * Builds the maps an installation run sends or keeps: "pip_output" progress, error and notice
 * lines, list and completion updates for one workbook, path messages for the kernel and the IDEs,
 * and two record maps with no "type" key. Every builder hands its key-value pairs to make_message
 * and returns the resulting dict. Only packages_update adds a key afterwards, and only
 * resolved_dependency reads attributes of its argument. The builders hold no state, so callers may
 * use them in any order.
 */
#include "quastor/packages/install_messages.hpp"

#include "pyutil/message.hpp"

namespace quastor::install_messages {

using pyutil::make_message;

// output_type becomes a new Python str here, while workbook_id and text go into the map as the
// handles the caller holds.
nb::dict progress(nb::handle workbook_id, const char *output_type, nb::handle text) {
    return make_message({{"type", nb::str("pip_output")},
                         {"workbook_id", workbook_id},
                         {"output_type", nb::str(output_type)},
                         {"message", text}});
}

nb::dict error_line(nb::handle workbook_id, nb::handle text) {
    return make_message({{"type", nb::str("pip_output")},
                         {"output_type", nb::str("error")},
                         {"workbook_id", workbook_id},
                         {"message", text}});
}

// Unlike progress, this leaves out "output_type"; the retry cycle uses it to announce "Retrying N
// failed package(s)".
nb::dict notice(nb::handle workbook_id, nb::handle text) {
    return make_message({{"type", nb::str("pip_output")}, {"workbook_id", workbook_id}, {"message", text}});
}

nb::dict packages_update(nb::handle workbook_id, nb::handle packages, nb::handle errors_or_null) {
    nb::dict message = make_message({{"type", nb::str("workbook_packages_update")},
                                     {"workbook_id", workbook_id},
                                     {"packages", packages}});
    // The caller passes a null handle, not None, when there is no error map: is_valid is then
    // false and the key is left out, whereas None would send "package_errors" as null.
    if (errors_or_null.is_valid())
        message["package_errors"] = errors_or_null;
    return message;
}

nb::dict installation_complete(nb::handle workbook_id, nb::handle text) {
    return make_message({{"type", nb::str("package_installation_complete")},
                         {"workbook_id", workbook_id},
                         {"message", text}});
}

nb::dict unload_paths(nb::handle paths) {
    return make_message({{"type", nb::str("unload_and_clear_paths")}, {"paths", paths}});
}

nb::dict save_packages(nb::handle packages) {
    return make_message({{"type", nb::str("save_workbook_packages")}, {"packages", packages}});
}

nb::dict set_package_paths(nb::handle old_paths, nb::handle new_paths) {
    return make_message({{"type", nb::str("set_package_paths")},
                         {"old_paths", old_paths},
                         {"new_paths", new_paths}});
}

nb::dict paths_updated(nb::handle workbook_id, nb::handle paths, nb::handle old_paths) {
    return make_message({{"type", nb::str("package_paths_updated")},
                         {"workbook_id", workbook_id},
                         {"paths", paths},
                         {"old_paths", old_paths}});
}

// The retry cycles keep these records in failed_packages_; retry_one rebuilds its attempt from
// "pkg" and "spec" and overwrites "error" with the latest failure text.
nb::dict failure_record(nb::handle pkg, nb::handle spec, nb::handle error, nb::handle is_direct) {
    return make_message({{"pkg", pkg}, {"spec", spec}, {"error", error}, {"is_direct", is_direct}});
}

nb::dict resolved_dependency(nb::handle pkg) {
    nb::object spec = pkg.attr("spec");
    nb::list source;
    // Copies source into a fresh list, so any iterable of direct package names arrives in the
    // message as a list.
    for (nb::handle name : pkg.attr("source"))
        source.append(name);
    nb::object name = spec.attr("name"), version = spec.attr("version"), extras = spec.attr("extras");
    nb::object is_direct = pkg.attr("is_direct"), from_dist = spec.attr("from_dist");
    nb::object is_error = pkg.attr("is_error");
    return make_message({{"name", name},
                         {"version", version},
                         {"extras", extras},
                         {"is_direct", is_direct},
                         {"from_dist", from_dist},
                         {"source", source},
                         {"is_error", is_error}});
}

}  // namespace quastor::install_messages
