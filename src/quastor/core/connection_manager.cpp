#include "quastor/core/connection_manager.hpp"

namespace quastor {

ConnectionManager::ConnectionManager() {
    for (const char *client_type : {"addin", "ide", "kernel", "inspector"})
        active_connections[client_type] = nb::dict();
}

}  // namespace quastor
