/*
 * Keeps one asyncio lock per workbook id, together with a count of its holders and waiters, so
 * that runs of the same workbook take turns. acquire creates or reuses the table entry and counts
 * itself in before it waits. The destructor releases the lock, counts itself out and drops the
 * entry once the count reaches zero.
 */
#include "quastor/packages/workbook_run_lock.hpp"

#include "pyutil/asyncio.hpp"
#include "pyutil/values.hpp"

namespace quastor {

namespace {

// workbook id -> [asyncio.Lock, users]; kept for the life of the process.
nb::dict &locks() {
    // Heap-allocated and never deleted, so no destructor touches Python at process exit.
    static nb::dict *table = new nb::dict();
    return *table;
}

long users_of(const nb::object &entry) { return nb::cast<long>(entry[1]); }

}  // namespace

Task<> WorkbookRunLock::acquire(nb::object workbook_id) {
    nb::object entry = pyutil::lookup_or(locks(), workbook_id, nb::none());
    if (entry.is_none()) {
        nb::list created;
        created.append(pyutil::aio::module().attr("Lock")());
        created.append(0);
        locks()[workbook_id] = created;
        entry = created;
    }
    // The count rises before the wait, so a waiter keeps the entry alive while a holder's
    // destructor runs.
    entry[1] = nb::int_(users_of(entry) + 1);
    workbook_id_ = workbook_id;
    entry_ = entry;
    co_await bridge::await_py(entry[0].attr("acquire")());
    // Set only after the wait, so a cancelled wait leaves the destructor counting out without
    // releasing.
    held_ = true;
}

WorkbookRunLock::~WorkbookRunLock() {
    if (!entry_.is_valid())
        return;
    // Destructors must not throw: errors here are dropped.
    try {
        if (held_)
            entry_[0].attr("release")();
        long users = users_of(entry_) - 1;
        entry_[1] = nb::int_(users);
        if (users <= 0) {
            // Removed only while the table still maps the id to this same entry, not to a newer
            // one.
            if (pyutil::lookup(locks(), workbook_id_) == entry_.ptr())
                pyutil::remove(locks(), workbook_id_);
        }
    } catch (nb::python_error &) {
    }
    if (PyErr_Occurred())
        PyErr_Clear();
}

size_t WorkbookRunLock::workbooks_in_use() { return nb::len(locks()); }

void bind_workbook_run_lock(nb::module_ &m) {
    m.def("_package_runs_in_use", &WorkbookRunLock::workbooks_in_use,
          "Number of workbooks whose package installation runs hold or await their turn.");
}

}  // namespace quastor
