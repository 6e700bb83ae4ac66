// Event-handler configuration: the two shapes it travels in, and helpers the
// event operations share.
//
// The add-in keeps a workbook's handler assignments grouped by object:
//     object id -> {"ObjectType": type, "events": {event name -> configuration}}
// The broker's registries key each assignment by its (object id, event name)
// pair (a Python tuple):
//     (object id, event name) -> registration (a map with at least "object_type")
//
// Everything here reads data that came from a peer, so a malformed entry is
// skipped and reported in one warning line; it never fails the caller's work.
#pragma once

#include <string>
#include <string_view>

#include <nanobind/nanobind.h>

namespace quastor {

namespace nb = nanobind;

// Add-in event configuration to registration map: `_events_from_addin_to_ide`.
// Every configuration is copied shallowly and gets "object_type" set to its
// object's "ObjectType". `config` must be a dict (TypeError otherwise); `where`
// names the data in the warning about skipped entries.
nb::dict events_from_addin_to_ide(nb::object config,
                                  std::string_view where = "the add-in event configuration");

// Registration map to add-in event configuration: `_events_from_ide_to_addin`.
// Objects appear in the order of their first registration; an object's
// "ObjectType" is the "object_type" of that first registration.
nb::dict events_from_ide_to_addin(nb::object events,
                                  std::string_view where = "the handler registrations");

// The workbook's map in a per-workbook table, or a new empty map when the
// table has none or holds something that is not a map (then with a warning
// naming `what`). The stored value itself is returned, not a copy.
nb::dict stored_workbook_map(const nb::dict &table, nb::handle workbook_id, const char *what);

// repr() of a peer value for a warning, cut short and with control
// characters escaped.
std::string quoted_for_log(nb::handle value);


// Collects the entries of one piece of peer data that had to be skipped and
// reports them in a single warning, so a flood of bad entries cannot flood
// the log.
class SkippedEntries {
  public:
    explicit SkippedEntries(std::string where) : where_(std::move(where)) {}
    SkippedEntries(const SkippedEntries &) = delete;
    SkippedEntries &operator=(const SkippedEntries &) = delete;

    void note(std::string reason);
    size_t count() const { return count_; }
    // Logs the warning when anything was skipped.
    void report() const;

  private:
    std::string where_;
    std::string first_;
    size_t count_ = 0;
};

}  // namespace quastor
