// One way to define an extension module of ours: multi-phase initialisation
// whose exec step runs the module's set-up once per process, in one
// interpreter only, and lets the set-up's own exception reach the import
// unchanged (nanobind's NB_MODULE would wrap it in a generic ImportError).
//
//     namespace { pyutil::ModuleDefinition definition("tiven", &tiven::set_up); }
//     extern "C" NB_EXPORT PyObject *PyInit_tiven(void) { return definition.init(); }
//
// Refusals, named by the module:
// - a load into a second interpreter: ImportError "Interpreter change
//   detected - this module can only be loaded into one interpreter per
//   process." (the module's state is process-wide);
// - a second set-up in the same process (the module's file loaded again):
//   RuntimeError "Module '<name>' has already been imported.
//   Re-initialisation is not supported."
// A set-up that failed may be run again.
//
// nanobind's leak report at exit is on only when the environment variable
// VEXOLT_LEAK_CHECK is "1" (the test runs): a long-lived host keeps objects
// until the process ends on purpose and must not print leak reports then.
#pragma once

#include <nanobind/nanobind.h>

#include "pyutil/compat.hpp"

namespace pyutil {

namespace nb = nanobind;

// Name of the environment variable that switches nanobind's leak report on.
inline constexpr const char *kLeakCheckVariable = "VEXOLT_LEAK_CHECK";

// True when VEXOLT_LEAK_CHECK is "1".
bool leak_check_requested();

class ModuleDefinition {
  public:
    using SetUp = void (*)(nb::module_ &);

    // `name` is the module's short name (its PyInit_ suffix), used in the
    // refusal texts; both arguments must live as long as the process.
    ModuleDefinition(const char *name, SetUp set_up);
    ModuleDefinition(const ModuleDefinition &) = delete;
    ModuleDefinition &operator=(const ModuleDefinition &) = delete;

    // The value PyInit_<name> returns.
    PyObject *init();

  private:
    static int exec(PyObject *module);
    int run(PyObject *module);

    // First member: the exec step finds its definition from the module's
    // PyModuleDef pointer.
    PyModuleDef definition_;
    PyModuleDef_Slot slots_[2];
    const char *name_;
    SetUp set_up_;
    PyInterpreterState *interpreter_ = nullptr;  // the interpreter that loaded the module
    bool set_up_done_ = false;
};

}  // namespace pyutil
