// Module utilities on source code and search paths: the code hash that tells
// whether a module changed, the normalisation of the add-in's search-path
// list, and the parameter list of one function read from a module's source.
#pragma once

#include <nanobind/nanobind.h>

namespace quastor {

namespace nb = nanobind;

// SHA-256 of the text's UTF-8 bytes, as 64 lower-case hexadecimal digits.
// UnicodeEncodeError for a text holding a lone surrogate.
nb::object compute_code_hash(nb::handle code);

// The add-in's search paths (plain texts, or maps with a "path") as a new list
// of path values; empty ones are dropped, unknown items skipped with a warning.
nb::list normalize_python_paths(nb::handle python_paths);

// [{"name": ..., "type": "any"}, ...] for the regular parameters of the first
// plain `def function_name` found breadth first in `code`, without self/cls.
// A source that does not parse gives an empty list and a warning.
nb::list extract_function_parameters(nb::handle code, nb::handle function_name);

// The type text sent for an annotated parameter: always "any".
nb::object _extract_type_from_annotation(nb::handle annotation);

}  // namespace quastor
