// Installation runs of one workbook take turns: a run that starts while
// another run for the same workbook is going on waits until that one has
// ended, so their messages, statuses and table changes never interleave.
// Runs of different workbooks do not wait for each other.
#pragma once

#include <nanobind/nanobind.h>

#include "bridge/task.hpp"

namespace quastor {

namespace nb = nanobind;
using bridge::Task;

class WorkbookRunLock {
  public:
    WorkbookRunLock() = default;
    WorkbookRunLock(const WorkbookRunLock &) = delete;
    WorkbookRunLock &operator=(const WorkbookRunLock &) = delete;
    // Releases the turn (when held) and forgets the workbook's lock once
    // nobody holds it or waits for it.
    ~WorkbookRunLock();

    // Waits for the workbook's turn. A cancellation while waiting leaves
    // nothing held.
    Task<> acquire(nb::object workbook_id);

    // Number of workbooks whose lock is held or awaited (for tests).
    static size_t workbooks_in_use();

  private:
    nb::object workbook_id_;
    nb::object entry_;   // [asyncio.Lock, number of holders and waiters]
    bool held_ = false;
};

void bind_workbook_run_lock(nb::module_ &m);

}  // namespace quastor
