// The broker module's values. Operations look module values up by name each
// time they run, so a value that is replaced later (the port, the IDE process
// manager, the logger, or any name a caller swaps) is what every later call
// sees. The look-ups are the shared pyutil::ModuleValues, as in the IDE
// client module.
#pragma once

#include <optional>

#include <nanobind/nanobind.h>

#include "pyutil/logger.hpp"
#include "pyutil/module_values.hpp"

namespace quastor {

namespace nb = nanobind;
class ConnectionManager;

// The module, attached by the set-up before anything reads a value, and let
// go by a set-up that fails.
const pyutil::ModuleValues &module_values();
void set_module(nb::handle module);
void forget_module();
nb::handle module();

// The module attribute `name`; AttributeError "module 'quastor' has no
// attribute '<name>'" when it is missing.
nb::object module_value(const char *name);
void set_module_value(const char *name, nb::handle value);

// A limit kept as a module value: its number, `fallback` when the attribute is
// missing, nothing when it is None (the limit is lifted). Any other value is
// refused with TypeError naming the value.
std::optional<double> module_limit(const char *name, double fallback);

// The module's `logger`; a logger that writes nothing before the set-up has
// published one (or after it has been deleted), so that logging never fails.
pyutil::Logger log();

// The module's single `manager`.
ConnectionManager &manager();

}  // namespace quastor
