// The exception of a caught Python error, for log lines and exc_info.
#pragma once

#include <string>

#include <nanobind/nanobind.h>

namespace tiven {

namespace nb = nanobind;

// The exception instance of a caught Python error, normalised, with its traceback.
nb::object exception_of(const nb::python_error &error);
// Its text form for a log line; "<unprintable error>" when it has none.
std::string error_text(const nb::python_error &error);

}  // namespace tiven
