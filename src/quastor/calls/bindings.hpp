// The calls feature's Python face: its classes and handlers, bound by the module's set-up.
#pragma once

#include <nanobind/nanobind.h>

#include "quastor/core/connection_manager.hpp"

namespace quastor {

namespace nb = nanobind;

void bind_result_batcher(nb::module_ &m);           // result_batcher.cpp
void bind_execution_handlers(nb::module_ &m);       // function_calls.cpp
void bind_kernel_output_handlers(nb::module_ &m);   // kernel_outputs.cpp
void bind_kernel_result_handlers(nb::module_ &m);   // kernel_results.cpp
void bind_streaming_handlers(nb::module_ &m);       // streams.cpp

// Registers what a kernel's going means for calls and streams (clean_up.cpp).
void register_call_clean_up();

}  // namespace quastor
