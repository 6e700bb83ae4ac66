/*
 * Binds nothing: the binder returns without touching the module.
 */
#include "module/bindings.hpp"

namespace quastor {

void bind_event_formats(nb::module_ &) {}

}  // namespace quastor
