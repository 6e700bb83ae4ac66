// The end of a run: the report of what still fails after the retries, the
// final statuses, the new paths for the kernel and the IDEs, the list for the
// add-in to store and the completion message.
#include "module/module_values.hpp"
#include "packages/install_run.hpp"
#include "packages/package_records.hpp"
#include "pyutil/args.hpp"
#include "pyutil/message.hpp"
#include "pyutil/text.hpp"
#include "state/connection_manager.hpp"

namespace quastor {

using pyutil::log_text;
using pyutil::make_message;
using pyutil::make_str;
using pyutil::str_of;

namespace {

bool truth(nb::handle value) { return pyutil::arg_truth(value); }

const nb::str &separator_item() {
    static nb::str *item = new nb::str("\n");
    return *item;
}

// final_errors[name]: a new list, or the existing one after a separator item.
nb::object errors_under(nb::dict &final_errors, nb::handle name) {
    if (!final_errors.contains(name)) {
        nb::list texts;
        final_errors[name] = texts;
        return texts;
    }
    nb::object texts = final_errors[name];
    texts.attr("append")(separator_item());
    return texts;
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

}  // namespace

// Step 7.
Task<> InstallRun::failure_report() {
    co_await progress("error", make_str(std::to_string(nb::len(failed_packages_)) +
                                        " package(s) failed to install after retries:"));
    nb::dict final_errors;
    for (nb::handle record : failed_packages_) {
        nb::object pkg = record[nb::str("pkg")];
        Attempt attempt = attempt_for(pkg, record[nb::str("spec")]);
        attempt.package_key = _get_package_key(attempt.name, attempt.version, attempt.extras);
        attempt.extras_str = extras_text(attempt.extras);
        nb::object by_key = manager().package_stderr.attr("get")(wb_, nb::dict());
        nb::object stderr_lines = by_key.attr("get")(attempt.package_key, nb::list());
        nb::object error = record[nb::str("error")];
        co_await progress("error", make_str("  - " + str_of(attempt.display()) + ": " + str_of(error)));
        pkg.attr("is_error") = true;

        bool direct = truth(record[nb::str("is_direct")]);
        if (direct) {
            nb::object texts = errors_under(final_errors, attempt.name);
            if (truth(stderr_lines))
                texts.attr("extend")(stderr_lines);
            else
                texts.attr("append")(error);
        } else {
            for (nb::handle direct_name : pkg.attr("source")) {
                nb::object texts = errors_under(final_errors, direct_name);
                texts.attr("append")(nb::str("Dependency '") + attempt.name + nb::str("':\n") + error);
                texts.attr("extend")(stderr_lines);
            }
        }
        if (direct)
            set_entry_status(attempt.name, "error");
    }
    manager().package_errors[wb_] = final_errors;
    manager().workbook_resolved_deps[wb_] = resolved_dependencies();
}

// Step 8.
Task<> InstallRun::final_statuses() {
    for (nb::handle entry : packages_) {
        nb::object status = entry.attr("get")("status");
        if (!status_in(status, {"installing", "resolving", "pending", "pending_update"}))
            continue;
        bool with_errors = has_errors(errors_of_workbook(), entry.attr("get")("name"));
        entry[nb::str("status")] = nb::str(with_errors ? "installed_with_errors" : "installed");
    }
    co_await list_update(true);
}

// Step 9.
Task<> InstallRun::paths_for_kernel() {
    manager().workbook_installed_packages[wb_] = nb::steal(PySequence_List(packages_.ptr()));
    manager().workbook_package_paths[wb_] = installed_paths_;
    if (nb::len(installed_paths_) == 0)
        co_return;
    {
        nb::dict message = make_message({{"type", nb::str("set_package_paths")},
                                     {"old_paths", old_paths_},
                                     {"new_paths", installed_paths_}});
        co_await to_peer("kernel", message);
    }
    kernel_has_new_paths_ = true;
    log().info("Sent " + std::to_string(nb::len(installed_paths_)) +
               " package paths to kernel for workbook " + log_text(wb_));
    {
        nb::dict message = make_message({{"type", nb::str("package_paths_updated")},
                                     {"workbook_id", wb_},
                                     {"paths", installed_paths_},
                                     {"old_paths", old_paths_}});
        co_await to_ide(message);
    }
}

// Step 10.
Task<> InstallRun::list_for_addin() {
    {
        nb::dict message = make_message({{"type", nb::str("save_workbook_packages")},
                                     {"packages", packages_}});
        co_await to_peer("addin", message);
    }
    log().info("Sent package list to Add-in for persistence: " + std::to_string(nb::len(packages_)) +
               " packages");
    size_t installed_count = 0;
    for (nb::handle entry : packages_) {
        nb::object status = entry.attr("get")("status");
        if (PyUnicode_Check(status.ptr()) && pyutil::utf8(status).rfind("installed", 0) == 0)
            ++installed_count;
    }
    {
        nb::dict message = make_message({{"type", nb::str("package_installation_complete")},
                                     {"workbook_id", wb_},
                                     {"message", make_str("\u2713 Installation complete. " +
                                                          std::to_string(installed_count) +
                                                          " package(s) installed.")}});
        co_await to_ide(message);
    }
}

// After a failure: the kernel, whose old paths were unloaded, still gets the
// paths that this run installed.
Task<> InstallRun::give_kernel_installed_paths() {
    if (kernel_has_new_paths_ || nb::len(installed_paths_) == 0)
        co_return;
    CaughtError failure;
    try {
        manager().workbook_package_paths[wb_] = installed_paths_;
        {
            nb::dict message = make_message({{"type", nb::str("set_package_paths")},
                                         {"old_paths", old_paths_},
                                         {"new_paths", installed_paths_}});
            co_await to_peer("kernel", message);
        }
        kernel_has_new_paths_ = true;
        log().info("Sent " + std::to_string(nb::len(installed_paths_)) +
                   " package paths to kernel for workbook " + log_text(wb_) +
                   " after the failed installation");
        {
            nb::dict message = make_message({{"type", nb::str("package_paths_updated")},
                                         {"workbook_id", wb_},
                                         {"paths", installed_paths_},
                                         {"old_paths", old_paths_}});
            co_await to_ide(message);
        }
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
