/*
 * Sends log lines to a Python logger object through its isEnabledFor and log methods. A Logger
 * built without an object is never enabled and writes nothing.
 */
#include "pyutil/logger.hpp"

#include "pyutil/text.hpp"

namespace pyutil {

bool Logger::enabled(Level level) const {
    if (!logger_.is_valid())
        return false;
    return nb::cast<bool>(logger_.attr("isEnabledFor")((int) level));
}

void Logger::log(Level level, std::string_view message) const {
    if (!enabled(level))
        return;
    // make_str runs only after the level check, so a disabled line builds no Python text.
    logger_.attr("log")((int) level, make_str(message));
}

void Logger::log_exception(Level level, std::string_view message, nb::handle exception) const {
    if (!enabled(level))
        return;
    // exc_info receives the exception object itself, which is what attaches its traceback.
    logger_.attr("log")((int) level, make_str(message), nb::arg("exc_info") = exception);
}

}  // namespace pyutil
