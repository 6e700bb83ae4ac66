// The end of a run: the report of what still fails after the retries, the
// final statuses, the new paths for the kernel and the IDEs, the list for the
// add-in to store and the completion message.
#include "quastor/core/module_values.hpp"
#include "quastor/packages/install_messages.hpp"
#include "quastor/packages/install_run.hpp"
#include "quastor/packages/package_records.hpp"
#include "pyutil/args.hpp"
#include "pyutil/text.hpp"
#include "pyutil/values.hpp"
#include "quastor/core/connection_manager.hpp"

namespace quastor {

namespace msg = install_messages;
using pyutil::log_text;
using pyutil::make_str;
using pyutil::str_of;
using pyutil::truth;

namespace {

// final_errors[name]: a new list, or the existing one after a separator item
// (a text of one line break).
nb::object errors_under(nb::dict final_errors, nb::handle name) {
    if (!final_errors.contains(name)) {
        nb::list texts;
        final_errors[name] = texts;
        return texts;
    }
    nb::object texts = final_errors[name];
    texts.attr("append")(nb::str("\n"));
    return texts;
}

// Files one lasting failure under its direct package, or under every direct
// package that needs the failed dependency.
void file_lasting_failure(nb::dict final_errors, const Attempt &attempt, nb::handle record,
                          nb::handle stderr_lines) {
    nb::object error = record[nb::str("error")];
    if (truth(record[nb::str("is_direct")])) {
        nb::object texts = errors_under(final_errors, attempt.name);
        if (truth(stderr_lines))
            texts.attr("extend")(stderr_lines);
        else
            texts.attr("append")(error);
        return;
    }
    nb::object dependency_text = nb::str("Dependency '") + attempt.name + nb::str("':\n") + error;
    for (nb::handle direct_name : attempt.pkg.attr("source")) {
        nb::object texts = errors_under(final_errors, direct_name);
        texts.attr("append")(dependency_text);
        texts.attr("extend")(stderr_lines);
    }
}

// Whether the error table names the entry, comparing names the way the
// entry lookups do (ignoring letter case).
bool has_errors(nb::handle errors, nb::handle name) {
    nb::object wanted = folded_name(name);
    for (nb::handle key : errors)
        if (folded_name(key).equal(wanted))
            return true;
    return false;
}

bool status_in(nb::handle status, std::initializer_list<std::string_view> statuses) {
    if (!PyUnicode_Check(status.ptr()))
        return false;
    std::string_view text = pyutil::utf8(status);
    for (std::string_view s : statuses)
        if (text == s)
            return true;
    return false;
}

// Entries the run was still working on end "installed", or "installed_with_errors"
// when the error table names them.
void settle_statuses(nb::handle packages, nb::handle errors) {
    for (nb::handle entry : packages) {
        nb::object status = entry.attr("get")("status");
        if (!status_in(status, {"installing", "resolving", "pending", "pending_update"}))
            continue;
        bool with_errors = has_errors(errors, entry.attr("get")("name"));
        entry[nb::str("status")] = nb::str(with_errors ? "installed_with_errors" : "installed");
    }
}

size_t installed_count(nb::handle packages) {
    size_t count = 0;
    for (nb::handle entry : packages) {
        nb::object status = entry.attr("get")("status");
        if (PyUnicode_Check(status.ptr()) && pyutil::utf8(status).rfind("installed", 0) == 0)
            ++count;
    }
    return count;
}

}  // namespace

// The report of the packages that still failed after their retries.
Task<> InstallRun::failure_report() {
    nb::str heading = make_str(std::to_string(nb::len(failed_packages_)) +
                               " package(s) failed to install after retries:");
    co_await progress("error", heading);
    nb::dict final_errors;
    for (auto [name, texts] : refused_errors_)
        final_errors[name] = list_of(texts);
    nb::list records = nb::steal<nb::list>(PySequence_List(failed_packages_.ptr()));
    for (size_t i = 0; i < nb::len(records); ++i) {
        nb::object record = records[i];
        Attempt attempt = attempt_for(record[nb::str("pkg")], record[nb::str("spec")]);
        attempt.package_key = _get_package_key(attempt.name, attempt.version, attempt.extras);
        attempt.extras_str = extras_text(attempt.extras);
        nb::object by_key = pyutil::lookup_or(manager().package_stderr, wb_, nb::dict());
        nb::object stderr_lines = by_key.attr("get")(attempt.package_key, nb::list());
        nb::str line = make_str("  - " + str_of(attempt.display()) + ": " + str_of(record[nb::str("error")]));
        co_await progress("error", line);
        attempt.pkg.attr("is_error") = true;
        file_lasting_failure(final_errors, attempt, record, stderr_lines);
        if (truth(record[nb::str("is_direct")]))
            set_entry_status(attempt.name, "error");
    }
    manager().package_errors[wb_] = final_errors;
    manager().workbook_resolved_deps[wb_] = resolved_dependencies();
}

// Every entry's final status.
Task<> InstallRun::final_statuses() {
    settle_statuses(packages_, errors_of_workbook());
    co_await list_update(true);
}

// The installed list filed, and the kernel given the installed paths.
Task<> InstallRun::paths_for_kernel() {
    nb::object copy = nb::steal(PySequence_List(packages_.ptr()));
    if (!copy.is_valid())
        throw nb::python_error();
    manager().workbook_installed_packages[wb_] = copy;
    manager().workbook_package_paths[wb_] = installed_paths_;
    if (nb::len(installed_paths_) == 0)
        co_return;
    nb::dict new_paths = msg::set_package_paths(old_paths_, installed_paths_);
    co_await to_peer("kernel", new_paths);
    kernel_has_new_paths_ = true;
    log().info("Sent " + std::to_string(nb::len(installed_paths_)) +
               " package paths to kernel for workbook " + log_text(wb_));
    nb::dict updated = msg::paths_updated(wb_, installed_paths_, old_paths_);
    co_await to_ide(updated);
}

// The workbook's list back to the add-in, to be saved with the workbook.
Task<> InstallRun::list_for_addin() {
    nb::dict save = msg::save_packages(packages_);
    co_await to_peer("addin", save);
    log().info("Sent package list to Add-in for persistence: " + std::to_string(nb::len(packages_)) +
               " packages");
    nb::str text = make_str("\u2713 Installation complete. " + std::to_string(installed_count(packages_)) +
                            " package(s) installed.");
    nb::dict complete = msg::installation_complete(wb_, text);
    co_await to_ide(complete);
}

// After a failure: the kernel, whose old paths were unloaded, still gets the
// paths that this run installed.
Task<> InstallRun::give_kernel_installed_paths() {
    if (kernel_has_new_paths_ || nb::len(installed_paths_) == 0)
        co_return;
    CaughtError failure;
    try {
        manager().workbook_package_paths[wb_] = installed_paths_;
        nb::dict new_paths = msg::set_package_paths(old_paths_, installed_paths_);
        co_await to_peer("kernel", new_paths);
        kernel_has_new_paths_ = true;
        log().info("Sent " + std::to_string(nb::len(installed_paths_)) +
                   " package paths to kernel for workbook " + log_text(wb_) +
                   " after the failed installation");
        nb::dict updated = msg::paths_updated(wb_, installed_paths_, old_paths_);
        co_await to_ide(updated);
    } catch (...) {
        failure = CaughtError::from_current();
    }
    if (failure) {
        if (!failure.ordinary)
            failure.raise();
        log().error("Could not give the installed package paths to the kernel of workbook " +
                    log_text(wb_) + ": " + log_text(failure.text));
    }
}

}  // namespace quastor
