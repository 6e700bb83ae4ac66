// Package handlers: the installation workflow's output, states, search paths
// and completion notice, and the package services' replies, shown in the
// window's package manager panel.
#include "tiven/handlers/bindings.hpp"
#include "tiven/handlers/handler_support.hpp"
#include "pyutil/values.hpp"

namespace tiven::handlers {

namespace {

// No workbook_id check is made: every field is passed on as found, and the panel receives it by
// emitting its update_caches signal.
void workbook_packages_update(Tiven &client, nb::handle data) {
    nb::dict message = message_arg(data, "_handle_workbook_packages_update");
    nb::object workbook_id = field(message, "workbook_id");
    nb::object packages = field(message, "packages");
    // Errors default to an empty map only when the message has packages.
    nb::object errors = field(message, "package_errors", packages.is_none() ? nb::object(nb::none()) : nb::dict());
    nb::object python_paths = field(message, "python_paths");
    // Both lines are written at info level every time, without a level check.
    log().info("[PYTHON_PATH] Received workbook_packages_update for " + pyutil::log_text(workbook_id));
    log().info("[PYTHON_PATH] python_paths in message: " + pyutil::log_text(python_paths));
    client.main_window.attr("package_manager").attr("update_caches").attr("emit")(workbook_id, packages, errors,
                                                                                  python_paths);
}

void package_install_progress(Tiven &client, nb::handle data) {
    nb::dict message = message_arg(data, "_handle_package_install_progress");
    nb::object workbook_id = field(message, "workbook_id");
    nb::object package_name = field(message, "package_name");
    nb::object status = field(message, "status");
    // The error defaults to an empty string, so a failure without a reason gives "Error installing
    // numpy: ".
    nb::object error = field(message, "error", nb::str(""));
    // The workbook, package and status must all be truthy; otherwise neither the panel nor the pip
    // log changes.
    if (!pyutil::truth(workbook_id) || !pyutil::truth(package_name) || !pyutil::truth(status))
        return;
    nb::object panel = client.main_window.attr("package_manager");
    // The status row changes only when the panel shows this workbook, compared by Python equality.
    if (equal(panel.attr("get_current_workbook")(), workbook_id))
        panel.attr("update_package_status")(package_name, status, error);
    // The pip log gets the line whatever workbook the panel shows.
    nb::object line;
    // Only the statuses "installing", "installed" and "error" produce a line. Example: status
    // "error", package "numpy", error "timeout" give "Error installing numpy: timeout".
    if (equal(status, nb::str("installing")))
        line = text_of({nb::str("Installing "), package_name, nb::str("...")});
    else if (equal(status, nb::str("installed")))
        line = text_of({nb::str("Successfully installed "), package_name});
    else if (equal(status, nb::str("error")))
        line = text_of({nb::str("Error installing "), package_name, nb::str(": "), error});
    // An unset line means some other status, and that status writes nothing to the pip log.
    if (line.is_valid())
        panel.attr("log_pip_output")(line);
}

void package_installation_complete(Tiven &client, nb::handle data) {
    nb::dict message = message_arg(data, "_handle_package_installation_complete");
    nb::object workbook_id = field(message, "workbook_id");
    // The text defaults to "Installation complete." when the message carries none.
    nb::object text = field(message, "message", nb::str("Installation complete."));
    if (!pyutil::truth(workbook_id))
        return;
    nb::object panel = client.main_window.attr("package_manager");
    // The green completion line is written only while the panel shows this workbook; otherwise it
    // is dropped.
    if (equal(panel.attr("get_current_workbook")(), workbook_id))
        panel.attr("log_pip_output_colored")(text, "#2ECC71");
}

void resolved_deps_response(Tiven &client, nb::handle data) {
    nb::dict message = message_arg(data, "_handle_resolved_deps_response");
    nb::object workbook_id = field(message, "workbook_id");
    // Deps default to an empty list, so a matching reply with no deps still opens the popup.
    nb::object deps = field(message, "deps", nb::list());
    if (!pyutil::truth(workbook_id))
        return;
    nb::object panel = client.main_window.attr("package_manager");
    // A reply for a workbook the panel no longer shows is dropped without any popup.
    if (equal(panel.attr("get_current_workbook")(), workbook_id))
        panel.attr("show_resolved_deps_popup")(deps);
}

}  // namespace

// These five handlers only forward their message to the window method of the same name.
void bind_package_handlers(ClientClass &cls) {
    for (const char *name : {"_handle_pip_output", "_handle_package_versions_response",
                             "_handle_package_extras_response", "_handle_package_info_response",
                             "_handle_package_paths_updated"})
        bind_forwarder(cls, name);
    cls.def("_handle_workbook_packages_update", &workbook_packages_update, pyutil::param("data"));
    cls.def("_handle_package_install_progress", &package_install_progress, pyutil::param("data"));
    cls.def("_handle_package_installation_complete", &package_installation_complete, pyutil::param("data"));
    cls.def("_handle_resolved_deps_response", &resolved_deps_response, pyutil::param("data"));
}

}  // namespace tiven::handlers
