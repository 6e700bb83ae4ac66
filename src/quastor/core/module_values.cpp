/*
 * Holds the broker module in one file-level pyutil::ModuleValues and forwards each accessor to it,
 * so reads, writes and limits all go through whatever module set_module attached.
 */
#include "quastor/core/module_values.hpp"

#include "quastor/core/connection_manager.hpp"

namespace quastor {

namespace {
pyutil::ModuleValues values;
}  // namespace

const pyutil::ModuleValues &module_values() { return values; }

void set_module(nb::handle m) { values.attach(m); }

void forget_module() { values.detach(); }

nb::handle module() { return values.module(); }

nb::object module_value(const char *name) { return values.get(name); }

void set_module_value(const char *name, nb::handle value) { values.set(name, value); }

std::optional<double> module_limit(const char *name, double fallback) { return values.limit(name, fallback); }

pyutil::Logger log() {
    if (!values.attached())
        return pyutil::Logger();
    nb::object logger = values.find("logger");
    return logger.is_valid() ? pyutil::Logger(std::move(logger)) : pyutil::Logger();
}

// nb::cast raises a cast error when `manager` has been replaced by something that is not a bound
// ConnectionManager.
ConnectionManager &manager() { return nb::cast<ConnectionManager &>(module_value("manager")); }

}  // namespace quastor
