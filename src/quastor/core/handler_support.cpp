/*
 * Binds every listed handler on the module under its name, as a function of client_id and message
 * that returns a coroutine.
 */
#include "quastor/core/handler_support.hpp"

#include "bridge/coroutine_object.hpp"

namespace quastor {

void bind_handlers(nb::module_ &m, std::initializer_list<HandlerEntry> handlers) {
    for (const HandlerEntry &entry : handlers)
        m.def(entry.name, bridge::coroutine_function(entry.handler, entry.name), pyutil::param("client_id"),
              pyutil::param("message"));
}

}  // namespace quastor
