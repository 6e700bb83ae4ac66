#include "module/bindings.hpp"

namespace quastor {

void bind_code_utilities(nb::module_ &) {}

}  // namespace quastor
