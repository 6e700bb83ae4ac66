// The add-in's replies to the broker's requests are matched to their pending
// request before dispatch; their handler has nothing left to do.
#include "handlers/handlers.hpp"

namespace quastor {

Task<> handle_response_message(nb::object, nb::object) { co_return; }

}  // namespace quastor
