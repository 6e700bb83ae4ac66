// One run of the installation of a workbook's package list: its state and
// its steps. The steps live in three files: install_workflow.cpp (the frame,
// reading the list, unloading old paths, removals, resolution, the failure
// handler and the final step), install_passes.cpp (the first installation
// pass and the retries) and install_report.cpp (the failure report, final
// statuses, paths, the list for the add-in and the completion message);
// install_run.cpp holds the sends and table helpers, install_messages.cpp
// builds the messages.
#pragma once

#include <exception>
#include <string>

#include <nanobind/nanobind.h>

#include "bridge/task.hpp"

namespace quastor {

namespace nb = nanobind;
using bridge::Task;

// An error that left a step, kept so that it can be reported and re-raised
// after the catch block (coroutines cannot await inside one).
struct CaughtError {
    std::exception_ptr error;
    nb::object value;    // the Python exception, when it is one
    std::string text;    // str() of the error
    bool ordinary = true;  // an Exception (not a cancellation or exit)

    static CaughtError from_current();
    explicit operator bool() const { return (bool) error; }
    [[noreturn]] void raise() const { std::rethrow_exception(error); }
};

// One installation attempt of one resolved package.
struct Attempt {
    nb::object pkg;          // the resolver's resolved package
    nb::object spec;         // its spec
    nb::object name, version, extras;
    nb::object extras_str;   // "[a,b]" in the given order, or ""
    nb::object package_key;  // name==version[sorted extras]
    nb::object path = nb::none();
    bool cached = false;
    nb::object error_msg = nb::none();

    nb::str display() const;  // name + extras_str + "==" + version
};

class InstallRun {
  public:
    explicit InstallRun(nb::object workbook_id);

    // The whole run, from reading the list to the add-in's copy; returns
    // early where a step ends the run.
    Task<> steps();
    // Reports an ordinary error that ended the steps.
    Task<> failure_handler(CaughtError failure);
    // Stores a copy of the workbook's list as the installed list.
    void final_step();

  private:
    // Reading, unloading the old paths, removals, resolution
    // (install_workflow.cpp); each gives false when the run ends there.
    Task<bool> read_list();
    Task<> unload_old_paths();
    Task<bool> drop_removed();
    Task<bool> resolve();
    nb::list refuse_invalid_entries(nb::list accepted);
    nb::list resolved_dependencies();

    // The first pass and the retries (install_passes.cpp).
    Task<> first_pass();
    Task<> install_first(nb::object pkg);
    Task<> record_failure(Attempt *attempt, nb::object text);
    Task<> retries();
    Task<> retry_one(nb::object failure, nb::list new_failed, nb::dict env);
    Task<> run_installer(Attempt *attempt, bool retry, nb::object env);
    Task<> take_item(Attempt *attempt, nb::object item, bool retry);

    // The failure report, final statuses, installed paths and the list for
    // the add-in (install_report.cpp).
    Task<> failure_report();
    Task<> final_statuses();
    Task<> paths_for_kernel();
    Task<> list_for_addin();
    Task<> give_kernel_installed_paths();

    // Sends and table helpers (install_run.cpp).
    Task<> to_ide(nb::dict message);
    Task<> to_peer(const char *client_type, nb::dict message);
    Task<> progress(const char *output_type, nb::object message);
    Task<> list_update(bool with_errors);
    nb::object errors_of_workbook();
    nb::object stderr_lines(nb::handle package_key);
    void set_entry_status(nb::handle name, const char *status);
    Attempt attempt_for(nb::object pkg, nb::object spec);

    nb::object wb_;
    nb::object packages_ = nb::list();
    nb::object old_paths_ = nb::list();
    nb::object result_ = nb::none();
    nb::list resolved_;  // the result's packages, in install order
    // The texts filed for entries refused before resolution; the final
    // failure report keeps them when it replaces the error table.
    nb::dict refused_errors_;
    nb::list installed_paths_;
    nb::list successful_paths_;
    nb::list failed_packages_;
    bool kernel_has_new_paths_ = false;
};

// A new list of an iterable's items (a snapshot: no Python iterator is held
// across a suspension of the run).
nb::list list_of(nb::handle iterable);

// "[" + extras joined by "," + "]" when the extras list is not empty, else "".
nb::str extras_text(nb::handle extras);

}  // namespace quastor
