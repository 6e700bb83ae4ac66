/*
 * Registers no Python functions; this binding hook ignores its module.
 */
#include "module/bindings.hpp"

namespace quastor {

void bind_log_entry_handlers(nb::module_ &) {}

}  // namespace quastor
