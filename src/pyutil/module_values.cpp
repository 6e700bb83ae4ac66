#include "pyutil/module_values.hpp"

#include <unordered_map>

#include "pyutil/values.hpp"

namespace pyutil {

namespace {

std::string module_name(nb::handle module) { return nb::borrow<nb::str>(module.attr("__name__")).c_str(); }

}  // namespace

void ModuleValues::attach(nb::handle module) {
    std::string name = module_name(module);
    size_t dot = name.rfind('.');
    detach();
    short_name_ = dot == std::string::npos ? name : name.substr(dot + 1);
    module_ = nb::borrow(module).release().ptr();
}

void ModuleValues::detach() { Py_CLEAR(module_); }

namespace {

// The interned text of a value's name: names are C string literals looked up
// on every use, and an interned key with its cached hash is found without
// building and hashing a new text each time.
PyObject *interned_name(const char *name) {
    static std::unordered_map<const char *, PyObject *> names;
    auto found = names.find(name);
    if (found != names.end())
        return found->second;
    PyObject *text = PyUnicode_InternFromString(name);
    if (!text)
        throw nb::python_error();
    return names.emplace(name, text).first->second;  // kept for the process's life
}

}  // namespace

nb::object ModuleValues::find(const char *name) const {
    if (!module_)
        return nb::object();
    PyObject *value = PyDict_GetItemWithError(PyModule_GetDict(module_), interned_name(name));
    if (!value && PyErr_Occurred())
        PyErr_Clear();  // as the text form of the look-up did: a failed comparison counts as absent
    return value ? nb::borrow(value) : nb::object();
}

nb::object ModuleValues::get(const char *name) const {
    nb::object value = find(name);
    if (!value.is_valid()) {
        PyErr_Format(PyExc_AttributeError, "module '%s' has no attribute '%s'", short_name_.c_str(), name);
        throw nb::python_error();
    }
    return value;
}

void ModuleValues::set(const char *name, nb::handle value) const {
    if (!module_) {
        PyErr_Format(PyExc_RuntimeError, "module '%s' failed to load", short_name_.c_str());
        throw nb::python_error();
    }
    if (PyObject_SetAttrString(module_, name, value.ptr()) < 0)
        throw nb::python_error();
}

std::optional<double> ModuleValues::limit(const char *name, double fallback) const {
    nb::object value = find(name);
    if (!value.is_valid())
        return fallback;
    if (value.is_none())
        return std::nullopt;
    PyObject *number = value.ptr();
    if (PyBool_Check(number) || (!PyLong_Check(number) && !PyFloat_Check(number))) {
        PyErr_Format(PyExc_TypeError, "%s must be a number or None, not %s", name, Py_TYPE(number)->tp_name);
        throw nb::python_error();
    }
    double result = PyFloat_AsDouble(number);
    if (result == -1.0 && PyErr_Occurred())
        throw nb::python_error();
    // NaN compares false with everything: as a limit it would never be
    // reached nor lift the limit, so it is no number here.
    if (result != result) {
        PyErr_Format(PyExc_TypeError, "%s must be a number or None, not nan", name);
        throw nb::python_error();
    }
    return result;
}

nb::object import_relative(nb::handle module, const char *name, int levels_up, const char *fallback_package) {
    nb::object import_module = nb::module_::import_("importlib").attr("import_module");
    std::string package = module_name(module);
    for (int level = 0; level < levels_up; ++level) {
        size_t dot = package.rfind('.');
        if (dot == std::string::npos)
            return import_module(nb::str((std::string(fallback_package) + "." + name).c_str()));
        package.resize(dot);
    }
    return import_module(nb::str((std::string(".") + name).c_str()), nb::str(package.c_str()));
}

}  // namespace pyutil
