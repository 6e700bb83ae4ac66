// Logging through a Python logger. Lines are only formatted when their level
// is enabled, so a disabled debug line costs one isEnabledFor() call.
#pragma once

#include <string>
#include <string_view>

#include <nanobind/nanobind.h>

#include "pyutil/compat.hpp"

namespace pyutil {

namespace nb = nanobind;

enum Level : int { DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40 };

class Logger {
  public:
    Logger() = default;
    explicit Logger(nb::object logger) : logger_(std::move(logger)) {}

    nb::handle object() const { return logger_; }
    bool enabled(Level level) const;
    void log(Level level, std::string_view message) const;
    // Logs with the given exception attached (exc_info), so its traceback is written.
    void log_exception(Level level, std::string_view message, nb::handle exception) const;

    void debug(std::string_view m) const { log(DEBUG, m); }
    void info(std::string_view m) const { log(INFO, m); }
    void warning(std::string_view m) const { log(WARNING, m); }
    void error(std::string_view m) const { log(ERROR, m); }

  private:
    nb::object logger_;
};

}  // namespace pyutil
