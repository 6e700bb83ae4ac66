// The broker module's values. Operations look module values up by name each
// time they run, so a value that is replaced later (the port, the IDE process
// manager, or any name a caller swaps) is what every later call sees.
#pragma once

#include <optional>

#include <nanobind/nanobind.h>

#include "pyutil/logger.hpp"

namespace quastor {

namespace nb = nanobind;
class ConnectionManager;

nb::handle module();
void set_module(nb::handle module);

// The module attribute `name`; AttributeError when it is missing.
nb::object module_value(const char *name);
void set_module_value(const char *name, nb::handle value);

// A limit kept as a module value: its number, `fallback` when the attribute is
// missing, nothing when it is None (the limit is lifted). Any other value is
// refused with TypeError naming the value.
std::optional<double> module_limit(const char *name, double fallback);

// The module logger (`logger`).
const pyutil::Logger &log();
void set_logger(nb::object logger);

// The module's single `manager`.
ConnectionManager &manager();

}  // namespace quastor
