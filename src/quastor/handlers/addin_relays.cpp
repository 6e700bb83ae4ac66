/*
 * Registers no Python functions; this binding hook ignores its module.
 */
#include "module/bindings.hpp"

namespace quastor {

void bind_addin_relay_handlers(nb::module_ &) {}

}  // namespace quastor
