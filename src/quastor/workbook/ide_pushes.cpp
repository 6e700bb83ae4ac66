/*
 * Registers nothing: the binder leaves the manager class unchanged.
 */
#include "state/connection_manager.hpp"

namespace quastor {

void bind_ide_pushes(ManagerClass &) {}

}  // namespace quastor
