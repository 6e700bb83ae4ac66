#include "quastor/core/code_utils.hpp"

#include <algorithm>
#include <unordered_map>

#include "quastor/core/bindings.hpp"
#include "quastor/core/module_values.hpp"
#include "pyutil/args.hpp"
#include "pyutil/message.hpp"
#include "pyutil/text.hpp"
#include "pyutil/values.hpp"

namespace quastor {

using pyutil::arg_list;
using pyutil::arg_str;

namespace {

// Hashes of the source texts hashed lately, keyed by the text object itself.
//
// The code sync hashes every cached module before each function call; the
// module cache hands it the same str objects until a module's code changes,
// so a text object seen before has the hash computed then. A str never
// changes and the cache holds a reference to each text it keys on, so an
// address cannot be reused by another text while its entry exists.
//
// Entries whose text nobody else holds any more (a module's former code) are
// swept once the table has doubled since the last sweep, so the table stays
// about as large as the set of texts still in use.
class HashCache {
  public:
    // Characters: shorter texts are hashed directly, which costs about as much
    // as a lookup.
    static constexpr Py_ssize_t kMinLength = 1024;

    nb::object find(PyObject *code) const {
        auto it = entries_.find(code);
        return it == entries_.end() ? nb::object() : it->second.hash;
    }

    void store(nb::handle code, nb::object hash) {
        Py_ssize_t length = PyUnicode_GET_LENGTH(code.ptr());
        auto [it, added] = entries_.try_emplace(code.ptr(), Entry{nb::borrow(code), hash, length});
        if (!added)
            return;
        held_length_ += length;
        if (entries_.size() > sweep_at_count_ || held_length_ > sweep_at_length_)
            sweep();
    }

  private:
    struct Entry {
        nb::object code;
        nb::object hash;
        Py_ssize_t length;
    };

    void sweep() {
        for (auto it = entries_.begin(); it != entries_.end();) {
            if (Py_REFCNT(it->first) <= 1) {
                held_length_ -= it->second.length;
                it = entries_.erase(it);
            } else {
                ++it;
            }
        }
        sweep_at_count_ = std::max<size_t>(256, 2 * entries_.size());
        sweep_at_length_ = std::max<Py_ssize_t>(Py_ssize_t(8) << 20, 2 * held_length_);
    }

    std::unordered_map<PyObject *, Entry> entries_;
    Py_ssize_t held_length_ = 0;
    size_t sweep_at_count_ = 256;
    Py_ssize_t sweep_at_length_ = Py_ssize_t(8) << 20;
};

HashCache &hash_cache() {
    // Lives as long as the process: its references must not be dropped after
    // the interpreter has gone.
    static HashCache *cache = new HashCache();
    return *cache;
}

// The host's SHA-256 of the text's strict UTF-8 bytes.
nb::object sha256_hex(nb::handle code) {
    nb::object bytes = nb::steal(PyUnicode_AsUTF8String(code.ptr()));
    if (!bytes.is_valid())
        throw nb::python_error();
    return module_value("hashlib").attr("sha256")(bytes).attr("hexdigest")();
}

// A path candidate from one item of the add-in's list; false when the item is
// skipped (null, or of an unknown form).
bool path_candidate(nb::handle item, nb::object &candidate) {
    if (item.is_none())
        return false;
    if (PyDict_Check(item.ptr())) {
        candidate = pyutil::field(nb::borrow<nb::dict>(item), "path", nb::str(""));
        return true;
    }
    if (PyUnicode_Check(item.ptr())) {
        candidate = nb::borrow(item);
        return true;
    }
    log().warning("Skipping unknown python_path format: " +
                  pyutil::str_of(nb::handle((PyObject *) Py_TYPE(item.ptr()))) + " - " +
                  pyutil::log_text(item));
    return false;
}

// The first plain function definition named `function_name`, breadth first.
nb::object find_function(nb::handle ast, nb::handle tree, nb::handle function_name) {
    nb::object function_def = ast.attr("FunctionDef");
    for (nb::handle node : ast.attr("walk")(tree)) {
        int is_def = PyObject_IsInstance(node.ptr(), function_def.ptr());
        if (is_def < 0)
            throw nb::python_error();
        if (is_def && node.attr("name").equal(function_name))
            return nb::borrow(node);
    }
    return nb::none();
}

nb::list parameters_of(nb::handle definition) {
    nb::list records;
    for (nb::handle parameter : definition.attr("args").attr("args")) {
        nb::object name = parameter.attr("arg");
        if (name.equal(nb::str("self")) || name.equal(nb::str("cls")))
            continue;
        nb::object type = nb::str("any");
        nb::object annotation = parameter.attr("annotation");
        if (!annotation.is_none())
            type = _extract_type_from_annotation(annotation);
        records.append(pyutil::make_message({{"name", name}, {"type", type}}));
    }
    return records;
}

}  // namespace

nb::object compute_code_hash(nb::handle code) {
    arg_str(code, "compute_code_hash", "code");
    if (PyUnicode_GET_LENGTH(code.ptr()) < HashCache::kMinLength)
        return sha256_hex(code);
    HashCache &cache = hash_cache();
    if (nb::object known = cache.find(code.ptr()); known.is_valid())
        return known;
    nb::object hash = sha256_hex(code);
    cache.store(code, hash);
    return hash;
}

nb::list normalize_python_paths(nb::handle python_paths) {
    nb::list items = arg_list(python_paths, "normalize_python_paths", "python_paths");
    nb::list result;
    // Walks a copy: the items stay referenced while a warning is logged.
    for (nb::handle item : nb::list(items)) {
        nb::object candidate;
        if (path_candidate(item, candidate) && pyutil::truth(candidate))
            result.append(candidate);
    }
    return result;
}

nb::list extract_function_parameters(nb::handle code, nb::handle function_name) {
    arg_str(code, "extract_function_parameters", "code");
    arg_str(function_name, "extract_function_parameters", "function_name");
    try {
        nb::object ast = module_value("ast");
        nb::object tree = ast.attr("parse")(code);
        nb::object definition = find_function(ast, tree, function_name);
        if (definition.is_none())
            return nb::list();
        return parameters_of(definition);
    } catch (nb::python_error &e) {
        if (e.matches(PyExc_SyntaxError)) {
            log().warning("Syntax error in code when extracting parameters for '" +
                          pyutil::log_text(function_name) + "': " + pyutil::log_text(e.value()));
        } else if (e.matches(PyExc_Exception)) {
            log().warning("Unexpected error extracting parameters for '" +
                          pyutil::log_text(function_name) + "': " + pyutil::log_text(e.value()));
        } else {
            throw;
        }
    }
    return nb::list();
}

nb::object _extract_type_from_annotation(nb::handle) { return nb::str("any"); }

void bind_code_utilities(nb::module_ &m) {
    m.def("compute_code_hash", &compute_code_hash, pyutil::param("code"));
    m.def("normalize_python_paths", &normalize_python_paths, pyutil::param("python_paths"));
    m.def("extract_function_parameters", &extract_function_parameters, pyutil::param("code"),
          pyutil::param("function_name"));
    m.def("_extract_type_from_annotation", &_extract_type_from_annotation, pyutil::param("annotation"));
}

}  // namespace quastor
