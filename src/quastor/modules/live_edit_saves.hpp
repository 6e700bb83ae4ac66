// A live edit from the IDE goes into the module cache at once, while its save
// to the workbook runs in the background. When the workbook confirms that
// save, the save operation writes its code into the cache again; if the IDE
// has written the module since (a newer edit, a save or a delete), that late
// write would bring back older code. These functions keep, while a background
// save is outstanding, the IDE's newest write of the module, and put it back
// when a late confirmation overwrote it: the cache keeps the newest code the
// IDE sent.
#pragma once

#include <nanobind/nanobind.h>

namespace quastor {

namespace nb = nanobind;
class ConnectionManager;

// Starts the workbook save of a live edit in the background (a task that runs
// on its own and logs its own failures). Call it right before the edit's own
// cache write. The arguments must be text.
void save_live_edit_in_background(nb::handle workbook_id, nb::handle module_name, nb::handle code);

// Notes a cache write of the IDE that is not a live edit: a saved module's
// code, or None for a deleted module.
void note_ide_module_write(nb::handle workbook_id, nb::handle module_name, nb::handle code_or_none);

}  // namespace quastor
