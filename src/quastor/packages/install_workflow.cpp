// Bringing a workbook's package list into force: the run's frame, its first
// four steps (reading the list, unloading the kernel's old paths, dropping
// removed entries, resolving dependencies), its failure handler and the final
// step that every run ends with.
//
// Coroutine style here and in the other install_*.cpp files: values handed to
// a call that is awaited are named locals first (GCC 12 mishandles temporaries
// that live across a suspension), and no co_await stands inside a condition.
#include "quastor/packages/install_workflow.hpp"

#include "bridge/coroutine_object.hpp"
#include "quastor/packages/bindings.hpp"
#include "quastor/core/module_values.hpp"
#include "quastor/packages/install_messages.hpp"
#include "quastor/packages/install_run.hpp"
#include "quastor/packages/package_names.hpp"
#include "quastor/packages/package_records.hpp"
#include "quastor/packages/workbook_run_lock.hpp"
#include "pyutil/args.hpp"
#include "pyutil/text.hpp"
#include "pyutil/values.hpp"
#include "quastor/core/connection_manager.hpp"

namespace quastor {

namespace msg = install_messages;
using pyutil::log_text;
using pyutil::make_str;
using pyutil::truth;

namespace {

std::string count_of(nb::handle values) { return std::to_string(nb::len(values)); }

bool is_status(nb::handle entry, const char *status) {
    nb::object value = entry.attr("get")("status");
    return PyUnicode_Check(value.ptr()) && pyutil::utf8(value) == status;
}

}  // namespace

Task<> handle_workbook_packages_install(nb::object workbook_id) {
    pyutil::arg_str(workbook_id, "handle_workbook_packages_install", "workbook_id");
    WorkbookRunLock turn;
    co_await turn.acquire(workbook_id);

    InstallRun run(workbook_id);
    CaughtError escaping;
    try {
        co_await run.steps();
    } catch (...) {
        escaping = CaughtError::from_current();
    }
    if (escaping && escaping.ordinary) {
        CaughtError in_handler;
        try {
            co_await run.failure_handler(escaping);
        } catch (...) {
            in_handler = CaughtError::from_current();
        }
        escaping = in_handler;
    }
    run.final_step();
    if (escaping)
        escaping.raise();
}

Task<> InstallRun::steps() {
    bool go_on = co_await read_list();
    if (!go_on)
        co_return;
    co_await unload_old_paths();
    go_on = co_await drop_removed();
    if (!go_on)
        co_return;
    go_on = co_await resolve();
    if (!go_on)
        co_return;
    co_await first_pass();
    co_await retries();
    if (nb::len(failed_packages_) > 0)
        co_await failure_report();
    co_await final_statuses();
    co_await paths_for_kernel();
    co_await list_for_addin();
}

// Reading the workbook's package list.
Task<bool> InstallRun::read_list() {
    nb::object packages = pyutil::lookup_or(manager().workbook_packages, wb_, nb::none());
    packages_ = packages.is_none() ? nb::list() : packages;
    if (!truth(packages_)) {
        log().info("No packages to install for workbook " + log_text(wb_));
        co_return false;
    }
    co_return true;
}

// The kernel lets go of the paths of the previous installation.
Task<> InstallRun::unload_old_paths() {
    nb::object old_paths = pyutil::lookup_or(manager().workbook_package_paths, wb_, nb::none());
    old_paths_ = old_paths.is_none() ? nb::list() : old_paths;
    if (!truth(old_paths_))
        co_return;
    log().info("Unloading modules from " + count_of(old_paths_) + " paths for workbook " +
               log_text(wb_));
    nb::dict unload = msg::unload_paths(old_paths_);
    co_await to_peer("kernel", unload);
    manager().workbook_package_paths[wb_] = nb::list();
}

// The removal of the entries marked for removal.
Task<bool> InstallRun::drop_removed() {
    nb::list kept, removed;
    for (nb::handle entry : packages_)
        (is_status(entry, "to_remove") ? removed : kept).append(entry);
    manager().package_errors[wb_] = nb::dict();
    if (nb::len(removed) > 0) {
        manager().workbook_packages[wb_] = kept;
        packages_ = kept;
        log().info("Removed " + count_of(removed) + " packages marked for removal");
        co_await list_update(true);
    }
    if (truth(packages_))
        co_return true;
    log().info("No packages to install after removing marked packages for workbook " +
               log_text(wb_));
    nb::list nothing;
    nb::dict save = msg::save_packages(nothing);
    co_await to_peer("addin", save);
    nb::str text = make_str("\u2713 All packages removed. No packages to install.");
    nb::dict complete = msg::installation_complete(wb_, text);
    co_await to_ide(complete);
    co_return false;
}

nb::list InstallRun::resolved_dependencies() {
    nb::list deps;
    for (nb::handle pkg : resolved_)
        deps.append(msg::resolved_dependency(pkg));
    return deps;
}

// Entries whose name, version or extras are not acceptable end "error" with
// the reason filed under their name; no package service ever sees them (a
// host's resolver or installer would hand them on to pip or to a folder
// name). Appends (name, version, extras) of every other entry to `accepted`
// and gives the reasons, in list order. An entry without "name" or "version"
// still ends the run.
nb::list InstallRun::refuse_invalid_entries(nb::list accepted) {
    nb::list reasons;
    for (nb::handle entry : packages_) {
        nb::object name = entry[nb::str("name")];
        nb::object version = entry[nb::str("version")];
        nb::object extras = entry.attr("get")("extras", nb::list());
        std::string problem = install_request_problem(name, version, extras, true);
        if (problem.empty()) {
            accepted.append(nb::make_tuple(name, version, extras));
            continue;
        }
        log().warning("Refused package entry of workbook " + log_text(wb_) + ": " + log_text(problem));
        entry[nb::str("status")] = nb::str("error");
        nb::str key = pyutil::text_form(name);
        nb::str reason = make_str(problem);
        record_package_error(wb_, key, reason, nb::none());
        nb::object filed = pyutil::entry_or_create(refused_errors_, key, [] { return nb::list(); });
        filed.attr("append")(reason);
        reasons.append(reason);
    }
    return reasons;
}

// The resolution of the dependencies.
Task<bool> InstallRun::resolve() {
    for (nb::handle entry : packages_)
        entry[nb::str("status")] = nb::str("resolving");
    nb::list accepted;
    nb::list reasons = refuse_invalid_entries(accepted);
    co_await list_update(true);
    for (size_t i = 0; i < nb::len(reasons); ++i) {
        nb::object reason = reasons[i];
        co_await progress("error", reason);
    }
    if (nb::len(accepted) == 0) {
        // Nothing left to resolve: the run goes on as after a resolution of nothing.
        manager().workbook_resolved_deps[wb_] = nb::list();
        co_return true;
    }

    // Read by name now, so that a replaced package manager or resolver is the one used.
    nb::object package_manager = module_value("package_manager");
    nb::object resolver = module_value("DependencyResolver")(
        nb::arg("settings_manager") = package_manager.attr("settings_manager"),
        nb::arg("package_cache") = package_manager.attr("package_cache"));
    nb::object package_spec = module_value("PackageSpec");
    nb::list specs;
    for (nb::handle request : accepted)
        specs.append(package_spec(nb::arg("name") = request[0], nb::arg("version") = request[1],
                                  nb::arg("extras") = request[2]));
    log().info("Resolving dependencies for " + count_of(specs) + " packages in workbook " +
               log_text(wb_));
    nb::str resolving = make_str("Resolving dependencies for " + count_of(specs) + " package(s)...");
    co_await progress("stdout", resolving);

    nb::object pending = resolver.attr("resolve")(specs);
    result_ = co_await bridge::await_py(pending);

    if (!truth(result_.attr("success"))) {
        nb::object errors = result_.attr("errors");
        log().error("Dependency resolution failed for workbook " + log_text(wb_) + ": " +
                    log_text(errors));
        for (nb::handle entry : packages_)
            entry[nb::str("status")] = nb::str("error");
        co_await list_update(false);
        nb::list each = nb::steal<nb::list>(PySequence_List(errors.ptr()));
        if (!each.is_valid())
            throw nb::python_error();
        for (size_t i = 0; i < nb::len(each); ++i) {
            // Each error as its text form: a resolver may give objects, not texts.
            nb::str text = pyutil::text_form(each[i]);
            nb::dict line = msg::error_line(wb_, text);
            co_await to_ide(line);
        }
        co_return false;
    }
    resolved_ = list_of(result_.attr("packages"));
    manager().workbook_resolved_deps[wb_] = resolved_dependencies();
    nb::str resolved = make_str("Resolved " + count_of(resolved_) + " package(s) including dependencies");
    co_await progress("success", resolved);

    nb::object conflicts = result_.attr("conflicts");
    if (nb::len(conflicts) > 0) {
        log().warning("Found " + count_of(conflicts) + " version conflicts: " + log_text(conflicts));
        nb::list each = nb::steal<nb::list>(PySequence_List(conflicts.ptr()));
        if (!each.is_valid())
            throw nb::python_error();
        for (size_t i = 0; i < nb::len(each); ++i) {
            nb::str text = make_str("WARNING: Version conflict: " + pyutil::str_of(each[i]));
            co_await progress("warning", text);
        }
    }
    co_return true;
}

Task<> InstallRun::failure_handler(CaughtError failure) {
    std::string line = "Package installation failed for " + log_text(wb_) + ": " + log_text(failure.text);
    if (failure.value.is_valid())
        log().log_exception(pyutil::ERROR, line, failure.value);
    else
        log().error(line);

    if (manager().workbook_packages.contains(wb_)) {
        nb::object packages = manager().workbook_packages[wb_];
        nb::dict update = msg::packages_update(wb_, packages, nb::handle());
        co_await to_ide(update);
        nb::str text = make_str("Installation failed: " + failure.text);
        nb::dict error = msg::error_line(wb_, text);
        co_await to_ide(error);
    }
    // The kernel's old paths are gone by now; it still gets what this run installed.
    co_await give_kernel_installed_paths();
}

void InstallRun::final_step() {
    nb::object packages = pyutil::lookup_or(manager().workbook_packages, wb_, nb::none());
    nb::list copy;
    if (!packages.is_none()) {
        copy = nb::steal<nb::list>(PySequence_List(packages.ptr()));
        if (!copy.is_valid())
            throw nb::python_error();
    }
    manager().workbook_installed_packages[wb_] = copy;
}

void bind_package_workflow(nb::module_ &m) {
    bind_package_records(m);
    m.def("handle_workbook_packages_install",
          bridge::coroutine_function(&handle_workbook_packages_install,
                                     "handle_workbook_packages_install"),
          pyutil::param("workbook_id"));
    bind_workbook_run_lock(m);
}

}  // namespace quastor
