/*
 * Binds nothing: the binder returns without touching the module.
 */
#include "module/bindings.hpp"

namespace quastor {

void bind_code_sync(nb::module_ &) {}

}  // namespace quastor
