#include "module/bindings.hpp"

namespace quastor {

void bind_process_control_handlers(nb::module_ &) {}

}  // namespace quastor
