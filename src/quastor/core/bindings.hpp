// The core's Python face beyond ConnectionManager (connection_manager.hpp):
// module functions and values, bound by the module's set-up.
#pragma once

#include <nanobind/nanobind.h>

namespace quastor {

namespace nb = nanobind;

void bind_code_utilities(nb::module_ &m);            // code_utils.cpp
void bind_reply_handlers(nb::module_ &m);            // request_matching.cpp
void publish_addin_request_timeout(nb::module_ &m);  // addin_requests.cpp

}  // namespace quastor
