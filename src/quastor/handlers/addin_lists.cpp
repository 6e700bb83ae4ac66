#include "module/bindings.hpp"

namespace quastor {

void bind_addin_list_handlers(nb::module_ &) {}

}  // namespace quastor
