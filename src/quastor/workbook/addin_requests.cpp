/*
 * Registers nothing: the binder leaves the manager class unchanged.
 */
#include "state/connection_manager.hpp"

namespace quastor {

void bind_addin_requests(ManagerClass &) {}

}  // namespace quastor
