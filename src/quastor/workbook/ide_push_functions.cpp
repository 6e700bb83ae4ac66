/*
 * Binds nothing: the binder returns without touching the module.
 */
#include "module/bindings.hpp"

namespace quastor {

void bind_ide_push_functions(nb::module_ &) {}

}  // namespace quastor
