/*
 * Registers nothing: the binder leaves the manager class unchanged.
 */
#include "state/connection_manager.hpp"

namespace quastor {

void bind_module_cache(ManagerClass &) {}

}  // namespace quastor
