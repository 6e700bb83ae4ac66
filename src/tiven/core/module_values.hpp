// The client module's values, read from the module by name at each use, so
// that a host or a test can replace them at run time (`tiven.NAME = value`):
// the names the module publishes for its surroundings (`logger`,
// `run_in_qt_thread`, `OutputLevel`) and the connection settings that every
// connect reads.
#pragma once

#include <nanobind/nanobind.h>

#include "pyutil/logger.hpp"
#include "pyutil/module_values.hpp"

namespace tiven {

namespace nb = nanobind;

// The module, attached once by the set-up.
const pyutil::ModuleValues &module_values();
void attach_module(nb::module_ &m);

// The module's `logger`; a logger that writes nothing before the set-up has
// published one (or after it has been deleted), so that logging never fails.
pyutil::Logger log();

// The GUI-thread decorator of the window package (`run_in_qt_thread`).
nb::object run_in_qt_thread();

// `OutputLevel.SIMPLE` and `OutputLevel.DETAILED`.
nb::object level_simple();
nb::object level_detailed();

// Defaults of the connection settings (module values of the same name in
// capitals; None lifts a setting).
// PING_INTERVAL: seconds between the keep-alive pings the client sends.
inline constexpr double kPingInterval = 20.0;
// PING_TIMEOUT: seconds a ping waits for its pong before the connection fails.
inline constexpr double kPingTimeout = 60.0;
// CLOSE_TIMEOUT: seconds closing a connection waits for the broker's close frame.
inline constexpr double kCloseTimeout = 10.0;
// MAX_INCOMING_MESSAGE: bytes of the largest message the client accepts
// (whole module sets travel in one message); a larger one fails the connection.
inline constexpr long long kMaxIncomingMessage = 64LL * 1024 * 1024;

// The connection settings as the WebSocket library takes them: a number, or
// None for a lifted setting.
struct ConnectionSettings {
    nb::object ping_interval;
    nb::object ping_timeout;
    nb::object close_timeout;
    nb::object max_incoming_message;
};

// Creates the four module values with their defaults.
void publish_connection_settings(nb::module_ &m);

// Reads the four module values (a missing one counts as its default); a value
// that is neither a number nor None is refused with TypeError naming it.
ConnectionSettings connection_settings();

}  // namespace tiven
