/*
 * Binds nothing: the binder returns without touching the module.
 */
#include "module/bindings.hpp"

namespace quastor {

void bind_connect_time(nb::module_ &) {}

}  // namespace quastor
