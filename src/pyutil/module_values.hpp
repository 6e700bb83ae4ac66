// How a module of ours reads the names it publishes: every operation looks a
// module attribute up by name each time it runs, so a value that a host or a
// test replaces later (`module.NAME = value`) is what every later call sees.
// Library handles that a module does not publish are looked up once instead,
// by the module itself.
#pragma once

#include <optional>
#include <string>

#include <nanobind/nanobind.h>

#include "pyutil/compat.hpp"

namespace pyutil {

namespace nb = nanobind;

class ModuleValues {
  public:
    // Called by the module's set-up. Error texts name the module by the last
    // part of its __name__ ("quastor" for vexolt_master.business_layer.quastor).
    // A module attached before (by a set-up that failed) is let go.
    void attach(nb::handle module);
    // Lets the module go: a set-up that failed leaves nothing that keeps its
    // half-made module, and every value in it, alive until the process ends.
    void detach();
    bool attached() const { return module_ != nullptr; }
    nb::handle module() const { return module_; }

    // Names are string literals (the look-ups keep an interned text per
    // name's address for the process's life).

    // The attribute `name`; AttributeError "module '<module>' has no attribute '<name>'"
    // when it is missing (so also once the module has been let go).
    nb::object get(const char *name) const;
    // The attribute `name`, or an invalid object when it is missing.
    nb::object find(const char *name) const;
    // RuntimeError "module '<module>' failed to load" once the module has been let go.
    void set(const char *name, nb::handle value) const;

    // A limit kept as a module value: its number, `fallback` when the
    // attribute is missing, nothing when it is None (the limit is lifted).
    // Anything else (a truth value included) is refused with TypeError
    // "<name> must be a number or None, not <type>", and NaN with
    // "<name> must be a number or None, not nan".
    std::optional<double> limit(const char *name, double fallback) const;

  private:
    PyObject *module_ = nullptr;  // a strong reference, held until detach()
    std::string short_name_;
};

// Imports `name` from the package `levels_up` levels above `module` (1: the
// module's own package, 2: the package above it...). A module loaded outside
// such a package (its __name__ has too few parts) imports
// `fallback_package` + "." + `name` instead, the product's installed place.
nb::object import_relative(nb::handle module, const char *name, int levels_up, const char *fallback_package);

}  // namespace pyutil
