// The installation passes: the first pass over the resolved packages and the
// retry cycles, which install the failures again with the paths installed so
// far on the module search path.
#include "bridge/python_errors.hpp"
#include "quastor/core/module_values.hpp"
#include "quastor/packages/install_messages.hpp"
#include "quastor/packages/install_run.hpp"
#include "quastor/packages/package_names.hpp"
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

// Passes over the failed packages after the first install pass; a pass that
// installs none of them ends the retries sooner.
constexpr int kMaxRetries = 10;

// The str check comes first, so a kind that is not a str matches no branch in take_item and its
// item is ignored.
bool kind_is(nb::handle kind, std::string_view expected) {
    return PyUnicode_Check(kind.ptr()) && pyutil::utf8(kind) == expected;
}

// A snapshot of an iterable's items, so that no Python iterator is held
// across a suspension of the run.
nb::list items_of(nb::handle iterable) {
    // PySequence_List returns a new reference, or null with a Python error set; steal takes over
    // that reference without another increment.
    PyObject *items = PySequence_List(iterable.ptr());
    if (!items)
        throw nb::python_error();
    return nb::steal<nb::list>(items);
}

// Closes an installer stream that the run leaves before its end, so that the
// installer stops its child process. Ordinary errors of the closing are only
// logged; a cancellation during it goes on to the caller.
Task<> close_stream(nb::object items, nb::object name) {
    std::string failure;
    try {
        // A stream without aclose has nothing to stop, and the function returns without logging.
        if (nb::hasattr(items, "aclose")) {
            nb::object closing = items.attr("aclose")();
            co_await bridge::await_py(closing);
        }
    } catch (nb::python_error &e) {
        // Only Exception subclasses count as ordinary; BaseException ones such as asyncio's
        // CancelledError are raised again at once.
        if (!e.matches(PyExc_Exception))
            throw;
        failure = str_of(e.value());
    }
    if (!failure.empty())
        log().warning("Closing the installer of " + log_text(name) + " failed: " + log_text(failure));
}

// Kept for the life of the process (never released after the interpreter ends).
nb::handle path_separator() {
    // Function-local static: os is imported on the first call only, and the released reference is
    // never decremented.
    static PyObject *separator = nb::object(nb::module_::import_("os").attr("pathsep")).release().ptr();
    return separator;
}

// `front` followed by the elements of the search-path text `existing`, joined
// by the platform's separator. Empty elements are left out: an empty element
// would put the working folder on the module search path. None when nothing
// is left.
nb::object search_path(nb::list front, nb::handle existing) {
    // Example with ":" as separator: front ["/a", ""] and existing "/b::/c" give "/a:/b:/c", while
    // an empty front and existing "" give None.
    nb::list elements;
    for (nb::handle path : front)
        if (truth(path))
            elements.append(nb::str(path));
    // An existing value that is not a str, including None from env_search_path, adds nothing.
    if (PyUnicode_Check(existing.ptr()))
        for (nb::handle part : existing.attr("split")(path_separator()))
            if (truth(part))
                elements.append(part);
    if (nb::len(elements) == 0)
        return nb::none();
    return path_separator().attr("join")(elements);
}

// The environment's PYTHONPATH, or None when it has none.
nb::object env_search_path(const nb::dict &env) { return pyutil::lookup_or(env, "PYTHONPATH", nb::none()); }

void set_search_path(nb::dict env, nb::object value) {
    // None removes the key, so the installer runs with no PYTHONPATH at all rather than an empty
    // one.
    if (value.is_none())
        pyutil::remove_if_present(env, nb::str("PYTHONPATH"));
    else
        env["PYTHONPATH"] = value;
}

}  // namespace

// Consumes one installer stream item by item; the next item is taken only
// after the sends for the previous one have completed.
Task<> InstallRun::run_installer(Attempt *attempt, bool retry, nb::object env) {
    // Runs before the stream exists, so if it raises, there is no stream to close.
    check_install_request(attempt->name, attempt->version, attempt->extras);
    nb::object install = module_value("package_manager").attr("install_package_to_cache");
    // Only retries pass env, which puts the earlier successful paths on PYTHONPATH; the first pass
    // leaves the installer its default environment.
    nb::object stream = retry ? install(attempt->name, attempt->version, attempt->extras,
                                        nb::arg("env") = env)
                              : install(attempt->name, attempt->version, attempt->extras);
    nb::object items = stream.attr("__aiter__")();
    // Every exception, cancellation included, is parked here because the stream must be closed
    // with co_await, which C++ does not allow inside a catch handler.
    std::exception_ptr left_early;
    try {
        while (true) {
            nb::object item;
            bool ended = false;
            try {
                nb::object next = items.attr("__anext__")();
                item = co_await bridge::await_py(next);
            } catch (nb::python_error &e) {
                // StopAsyncIteration is the stream's normal end; any other error leaves the loop
                // by the outer handler.
                if (!e.matches(PyExc_StopAsyncIteration))
                    throw;
                ended = true;
            }
            if (ended)
                break;
            co_await take_item(attempt, item, retry);
        }
    } catch (...) {
        left_early = std::current_exception();
    }
    // A stream that ended normally is not closed. After an early exit, the original exception is
    // rethrown once closing finishes, unless the closing itself is cancelled.
    if (left_early) {
        co_await close_stream(items, attempt->name);
        std::rethrow_exception(left_early);
    }
}

Task<> InstallRun::take_item(Attempt *attempt, nb::object item, bool retry) {
    // Any two-item iterable is accepted. A value that cannot be iterated makes PySequence_Tuple
    // return null, which leaves the stolen handle invalid.
    nb::tuple pair = nb::steal<nb::tuple>(PySequence_Tuple(item.ptr()));
    if (!pair.is_valid())
        throw nb::python_error();
    if (nb::len(pair) != 2)
        bridge::raise(PyExc_ValueError, "installer output must be (kind, content) pairs, got " +
                                            pyutil::repr_of(item));
    nb::object kind = pair[0], content = pair[1];
    // A kind that matches none of these branches falls through and is ignored.
    if (kind_is(kind, "path")) {
        attempt->path = content;
    } else if (kind_is(kind, "cached")) {
        // Like "path", but also marks the path as coming from the cache, which changes the wording
        // of the success line.
        attempt->path = content;
        attempt->cached = true;
    } else if (kind_is(kind, "stderr")) {
        // Stderr is collected under the package key on retries too, so failure_report can file it;
        // only the first pass shows each line live.
        stderr_lines(attempt->package_key).attr("append")(content);
        if (!retry)
            co_await progress("stderr", content);
    } else if (kind_is(kind, "stdout")) {
        if (!retry)
            co_await progress("stdout", content);
    } else if (kind_is(kind, "success")) {
        // On a retry, retry_one announces success in its own words.
        if (retry)
            co_return;
        std::string what = str_of(attempt->display());
        if (attempt->cached) {
            nb::str text = make_str("Using cached " + what + " from " + str_of(attempt->path));
            co_await progress("cached", text);
        } else {
            nb::str text = make_str("Installed " + what + " to " + str_of(attempt->path));
            co_await progress("success", text);
        }
    } else if (kind_is(kind, "error")) {
        // Only the content of the last error item survives.
        attempt->error_msg = content;
        if (!retry)
            log().error("Error installing " + log_text(attempt->name) + ": " + log_text(content));
    }
}

// The first pass: each package installed once, failures noted for the retries.
Task<> InstallRun::first_pass() {
    // An existing map for the workbook is kept; install_first and retry_one reset each package's
    // own list.
    if (!manager().package_stderr.contains(wb_))
        manager().package_stderr[wb_] = nb::dict();
    // The length is read again on every turn, and no Python iterator is held across the co_await.
    for (size_t i = 0; i < nb::len(resolved_); ++i) {
        nb::object pkg = resolved_[i];
        co_await install_first(pkg);
    }
}

Task<> InstallRun::install_first(nb::object pkg) {
    nb::object spec = pkg.attr("spec");
    Attempt attempt = attempt_for(pkg, spec);
    bool direct = truth(pkg.attr("is_direct"));

    // A package taken from the current environment is never installed: it gets no stderr list,
    // path or failure record, only a success line and, when direct, the "installed" status.
    if (truth(spec.attr("from_dist"))) {
        attempt.extras_str = extras_text(attempt.extras);
        log().info("Skipping " + log_text(attempt.name) + "==" + log_text(attempt.version) +
                   " (from current environment)");
        nb::str text = make_str("\u2713 " + str_of(attempt.display()) + " (from current environment)");
        co_await progress("success", text);
        if (direct) {
            set_entry_status(attempt.name, "installed");
            co_await list_update(true);
        }
        co_return;
    }

    attempt.package_key = _get_package_key(attempt.name, attempt.version, attempt.extras);
    // A fresh list replaces stderr left under the same package key by an earlier run.
    nb::object(manager().package_stderr[wb_])[attempt.package_key] = nb::list();
    if (direct) {
        set_entry_status(attempt.name, "installing");
        co_await list_update(true);
    }
    attempt.extras_str = extras_text(attempt.extras);
    nb::str processing = make_str("Processing " + str_of(attempt.display()) + "...");
    co_await progress("stdout", processing);

    CaughtError failure;
    try {
        nb::object no_env = nb::none();
        co_await run_installer(&attempt, false, no_env);
        // A path wins over an error item: a stream that reported both counts as installed.
        if (truth(attempt.path)) {
            installed_paths_.append(attempt.path);
            successful_paths_.append(attempt.path);
            log().info("Installed " + log_text(attempt.name) + "==" + log_text(attempt.version) +
                       " to " + log_text(attempt.path));
        } else if (truth(attempt.error_msg)) {
            nb::object text = attempt.error_msg;
            co_await record_failure(&attempt, text);
        } else {
            // A stream that reported nothing did not install anything either.
            nb::str text = make_str("No install path was reported for " + str_of(attempt.name) + "==" +
                                    str_of(attempt.version));
            co_await record_failure(&attempt, text);
        }
    } catch (...) {
        failure = CaughtError::from_current();
    }
    // When failure.ordinary is false, the error is raised again and no failure record is made; an
    // ordinary error becomes a record so the retries try the package again.
    if (failure) {
        if (!failure.ordinary)
            failure.raise();
        log().error("Error installing " + log_text(attempt.name) + ": " + log_text(failure.text));
        nb::str text = make_str(failure.text);
        co_await record_failure(&attempt, text);
    }
}

Task<> InstallRun::record_failure(Attempt *attempt, nb::object text) {
    nb::object is_direct = attempt->pkg.attr("is_direct");
    failed_packages_.append(msg::failure_record(attempt->pkg, attempt->spec, text, is_direct));
    bool direct = truth(is_direct);
    // A direct package's error is filed under its own name with no source. A dependency's error is
    // filed once for each direct package in its source: one needed by a and b gets two entries.
    if (direct) {
        record_package_error(wb_, attempt->name, text, nb::none());
    } else {
        for (nb::handle direct_name : items_of(attempt->pkg.attr("source")))
            record_package_error(wb_, attempt->name, text, nb::borrow(direct_name));
    }
    if (direct)
        set_entry_status(attempt->name, "error");
    nb::str line = make_str(str_of(attempt->display()) + ": " + str_of(text));
    co_await progress("error", line);
}

// The retries of the failed packages.
Task<> InstallRun::retries() {
    int retry_count = 0;
    // Example: with 3 failures, a cycle that fixes 1 leaves 2 and another cycle runs; if that one
    // still leaves 2, the loop ends. There are never more than kMaxRetries cycles.
    while (nb::len(failed_packages_) > 0 && retry_count < kMaxRetries) {
        size_t previous_error_count = nb::len(failed_packages_);
        // Each cycle copies os.environ, so os.environ itself is never changed, and puts every
        // successful path so far in front of the inherited PYTHONPATH.
        nb::dict env = nb::borrow<nb::dict>(nb::module_::import_("os").attr("environ").attr("copy")());
        set_search_path(env, search_path(successful_paths_, env_search_path(env)));
        nb::str text = make_str("Retrying " + std::to_string(previous_error_count) +
                                " failed package(s) with enhanced environment...");
        nb::dict retrying = msg::notice(wb_, text);
        co_await to_ide(retrying);
        nb::list new_failed;
        // The cycle walks a snapshot while retry_one appends to new_failed, a separate list that
        // replaces failed_packages_ only after the cycle.
        nb::list records = items_of(failed_packages_);
        for (size_t i = 0; i < nb::len(records); ++i) {
            nb::object record = records[i];
            co_await retry_one(record, new_failed, env);
        }
        failed_packages_ = new_failed;
        ++retry_count;
        // A cycle that fixed nothing is the last one.
        if (nb::len(failed_packages_) >= previous_error_count)
            break;
    }
}

Task<> InstallRun::retry_one(nb::object record, nb::list new_failed, nb::dict env) {
    Attempt attempt = attempt_for(record[nb::str("pkg")], record[nb::str("spec")]);
    attempt.package_key = _get_package_key(attempt.name, attempt.version, attempt.extras);
    attempt.extras_str = extras_text(attempt.extras);
    // The retry's own stderr replaces the previous attempt's, so a lasting failure reports the
    // latest output.
    nb::object(manager().package_stderr[wb_])[attempt.package_key] = nb::list();

    CaughtError failure;
    try {
        co_await run_installer(&attempt, true, env);
        if (truth(attempt.path)) {
            successful_paths_.append(attempt.path);
            installed_paths_.append(attempt.path);
            nb::list front;
            front.append(attempt.path);
            // Puts the new path in front at once, so later records in the same cycle already see
            // it.
            set_search_path(env, search_path(front, env_search_path(env)));
            // The retry fixed the package, so its stderr and, when it is direct, its error-table
            // entry are dropped.
            nb::object stderr_by_key = pyutil::lookup_or(manager().package_stderr, wb_, nb::none());
            if (!stderr_by_key.is_none())
                stderr_by_key.attr("pop")(attempt.package_key, nb::none());
            bool direct = truth(record[nb::str("is_direct")]);
            nb::object errors = pyutil::lookup_or(manager().package_errors, wb_, nb::none());
            if (direct && !errors.is_none())
                errors.attr("pop")(attempt.name, nb::none());
            std::string what = str_of(attempt.display());
            if (attempt.cached) {
                nb::str text = make_str("Retry succeeded: " + what + " from cache " + str_of(attempt.path));
                co_await progress("cached", text);
            } else {
                nb::str text = make_str("Retry succeeded: " + what + " to " + str_of(attempt.path));
                co_await progress("success", text);
            }
            // Goes back to "installing", not "installed"; final_statuses settles it later.
            if (direct)
                set_entry_status(attempt.name, "installing");
        } else {
            // A retry with no path fails again even without an error item; the old error text
            // stays unless a new one arrived.
            new_failed.append(record);
            if (truth(attempt.error_msg))
                record[nb::str("error")] = attempt.error_msg;
        }
    } catch (...) {
        failure = CaughtError::from_current();
    }
    if (failure) {
        // As in install_first, a failure that is not ordinary leaves the run; an ordinary one
        // keeps the record for the next cycle with its new text.
        if (!failure.ordinary)
            failure.raise();
        log().error("Error retrying " + log_text(attempt.name) + ": " + log_text(failure.text));
        record[nb::str("error")] = make_str(failure.text);
        new_failed.append(record);
    }
}

}  // namespace quastor
