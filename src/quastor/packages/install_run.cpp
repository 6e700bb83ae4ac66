// The run's state helpers: caught errors, attempts, sends and table lookups.
// Every send is awaited before the run goes on, so messages leave in the order
// of the steps.
#include "quastor/packages/install_run.hpp"

#include "bridge/python_errors.hpp"
#include "quastor/core/module_values.hpp"
#include "quastor/packages/install_messages.hpp"
#include "quastor/packages/package_records.hpp"
#include "pyutil/args.hpp"
#include "pyutil/text.hpp"
#include "pyutil/values.hpp"
#include "quastor/core/connection_manager.hpp"

namespace quastor {

// Must run inside a catch block, since it reads std::current_exception(). Rethrowing sorts the
// error by type: a Python error keeps its exception object and counts as ordinary only if it
// matches Exception, so a BaseException such as SystemExit does not. A C++ std::exception stays
// ordinary with only its what() text.
CaughtError CaughtError::from_current() {
    CaughtError caught;
    caught.error = std::current_exception();
    try {
        std::rethrow_exception(caught.error);
    } catch (nb::python_error &e) {
        caught.value = nb::borrow(e.value());
        caught.text = pyutil::str_of(e.value());
        caught.ordinary = e.matches(PyExc_Exception);
    } catch (const std::exception &e) {
        caught.text = e.what();
    } catch (...) {
        caught.text = "unknown error";
        // Not ordinary, so handle_workbook_packages_install skips failure_handler and re-raises
        // this after final_step.
        caught.ordinary = false;
    }
    return caught;
}

// Uses extras_str in the order given, unlike package_key, whose extras are sorted. For example,
// name "pkg", extras_str "[b,a]" and version "1.0" give "pkg[b,a]==1.0".
nb::str Attempt::display() const {
    return pyutil::make_str(pyutil::str_of(name) + pyutil::str_of(extras_str) + "==" +
                            pyutil::str_of(version));
}

// PySequence_List returns a new list, or NULL with the Python error set. steal takes over that
// single reference.
nb::list list_of(nb::handle iterable) {
    PyObject *items = PySequence_List(iterable.ptr());
    if (!items)
        throw nb::python_error();
    return nb::steal<nb::list>(items);
}

// None and [] both give "". Any other non-list raises TypeError. ["b","a"] gives "[b,a]" unsorted,
// and a non-text item makes join raise.
nb::str extras_text(nb::handle extras) {
    if (extras.is_none())
        return nb::str("");
    if (!PyList_Check(extras.ptr()))
        bridge::raise(PyExc_TypeError, std::string("package extras must be a list or None, not ") +
                                           Py_TYPE(extras.ptr())->tp_name);
    if (PyList_GET_SIZE(extras.ptr()) == 0)
        return nb::str("");
    nb::object joined = nb::str(",").attr("join")(extras);
    // Appended piece by piece: GCC 12 reports a false -Wrestrict for `"[" + std::string&&`.
    std::string text = "[";
    text += pyutil::str_of(joined);
    text += ']';
    return pyutil::make_str(text);
}

InstallRun::InstallRun(nb::object workbook_id) : wb_(std::move(workbook_id)) {}

Task<> InstallRun::to_ide(nb::dict message) {
    nb::str ide("ide");
    co_await manager().broadcast(ide, message);
}

Task<> InstallRun::to_peer(const char *client_type, nb::dict message) {
    nb::str peer(client_type);
    // Addressed by client type and this run's workbook, unlike to_ide, which passes no workbook
    // id.
    co_await manager().send_message(peer, wb_, message);
}

Task<> InstallRun::progress(const char *output_type, nb::object text) {
    nb::dict message = install_messages::progress(wb_, output_type, text);
    co_await to_ide(message);
}

// A missing entry or None gives a fresh empty dict that is not stored back in the table.
nb::object InstallRun::errors_of_workbook() {
    nb::object errors = pyutil::lookup_or(manager().package_errors, wb_, nb::none());
    return errors.is_none() ? nb::dict() : errors;
}

Task<> InstallRun::list_update(bool with_errors) {
    // Without errors, a null object is passed, not None.
    nb::object errors = with_errors ? errors_of_workbook() : nb::object();
    nb::dict message = install_messages::packages_update(wb_, packages_, errors);
    co_await to_ide(message);
}

// Both lookups use [], so a missing workbook or key raises instead of giving None.
nb::object InstallRun::stderr_lines(nb::handle package_key) {
    nb::object by_key = manager().package_stderr[wb_];
    return by_key[package_key];
}

// The entry is matched by name ignoring letter case, and only the first match changes. A name with
// no entry is ignored.
void InstallRun::set_entry_status(nb::handle name, const char *status) {
    nb::object entry = _find_package_by_name(packages_, nb::borrow(name));
    if (!entry.is_none())
        entry[nb::str("status")] = nb::str(status);
}

// spec's attributes are read before it is moved into the attempt. extras_str, package_key, path
// and error_msg are left at their defaults for the caller to fill.
Attempt InstallRun::attempt_for(nb::object pkg, nb::object spec) {
    Attempt attempt;
    attempt.pkg = std::move(pkg);
    attempt.name = spec.attr("name");
    attempt.version = spec.attr("version");
    attempt.extras = spec.attr("extras");
    attempt.spec = std::move(spec);
    return attempt;
}

}  // namespace quastor
