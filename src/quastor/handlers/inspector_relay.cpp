// The inspection service's relay, and the no-op handler of the add-in's
// replies (their effect is the pending-request matching before dispatch).
#include "bridge/coroutine_object.hpp"
#include "pyutil/args.hpp"
#include "module/bindings.hpp"

namespace quastor {

using bridge::Task;

Task<> handle_response_message(nb::object, nb::object) { co_return; }

void bind_inspector_handlers(nb::module_ &m) {
    m.def("handle_response_message",
          bridge::coroutine_function(&handle_response_message, "handle_response_message"),
          pyutil::param("client_id"), pyutil::param("message"));
}

}  // namespace quastor
