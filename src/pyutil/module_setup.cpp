/*
 * Runs an extension module through multi-phase initialisation. init hands Python the PyModuleDef,
 * and Python then calls the exec slot with the new module. exec turns the module's definition
 * pointer back into its ModuleDefinition and calls run. run refuses a second interpreter or a
 * second completed set-up, runs nanobind's module exec and the set-up, and turns C++ exceptions
 * into a pending Python error with the result -1.
 */
#include "pyutil/module_setup.hpp"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <type_traits>

namespace pyutil {

bool leak_check_requested() {
    // Only the exact text "1" turns the report on; an unset variable, "true" or "01" all leave it
    // off.
    const char *value = std::getenv(kLeakCheckVariable);
    return value && std::strcmp(value, "1") == 0;
}

// definition_ stores the address of slots_ before slots_ is initialised, which is fine because
// only the array's address is used at that point. The exec slot is the only step besides the {0,
// nullptr} terminator.
ModuleDefinition::ModuleDefinition(const char *name, SetUp set_up)
    : definition_{PyModuleDef_HEAD_INIT, name, nullptr, 0, nullptr, slots_, nullptr, nullptr,
                  nb::detail::nb_module_free},
      slots_{{Py_mod_exec, (void *) &ModuleDefinition::exec}, {0, nullptr}},
      name_(name),
      set_up_(set_up) {}

PyObject *ModuleDefinition::init() { return PyModuleDef_Init(&definition_); }

int ModuleDefinition::exec(PyObject *module) {
    static_assert(std::is_standard_layout_v<ModuleDefinition> && offsetof(ModuleDefinition, definition_) == 0,
                  "the exec step converts the PyModuleDef pointer back to its ModuleDefinition");
    PyModuleDef *definition = PyModule_GetDef(module);
    if (!definition)
        return -1;
    return reinterpret_cast<ModuleDefinition *>(definition)->run(module);
}

int ModuleDefinition::run(PyObject *module) {
    PyInterpreterState *interpreter = PyInterpreterState_Get();
    // interpreter_ is recorded before the set-up runs, so even a failed set-up ties the module to
    // the first interpreter.
    if (interpreter_ && interpreter_ != interpreter) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.");
        return -1;
    }
    // set_up_done_ becomes true only after set_up_ returns, so a set-up that threw may run again
    // on a later import.
    if (set_up_done_) {
        PyErr_Format(PyExc_RuntimeError,
                     "Module '%s' has already been imported. Re-initialisation is not supported.", name_);
        return -1;
    }
    // Runs on every attempt, including a retry after a failed set-up.
    nb::detail::nb_module_exec(NB_DOMAIN_STR, module);
    interpreter_ = interpreter;
    try {
        nb::set_leak_warnings(leak_check_requested());
        nb::module_ m = nb::borrow<nb::module_>(module);
        set_up_(m);
        set_up_done_ = true;
        return 0;
    } catch (nb::python_error &e) {
        e.restore();  // the set-up's own exception reaches the import unchanged
    } catch (const nb::builtin_exception &e) {
        // nanobind's own exceptions and any std::exception become an ImportError carrying their
        // what() text.
        PyErr_SetString(PyExc_ImportError, e.what());
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_ImportError, e.what());
    }
    return -1;
}

}  // namespace pyutil
