// The modules feature's Python face: its manager methods, module functions and
// handlers, bound by the module's set-up.
#pragma once

#include <nanobind/nanobind.h>

#include "quastor/core/connection_manager.hpp"

namespace quastor {

namespace nb = nanobind;

void bind_module_cache_methods(ManagerClass &cls);          // module_cache.cpp
void bind_addin_function_list_methods(ManagerClass &cls);   // addin_function_lists.cpp
void bind_published_function_methods(ManagerClass &cls);    // published_functions.cpp
void bind_code_sync(nb::module_ &m);                        // code_sync.cpp
void bind_kernel_module_pushes(nb::module_ &m);             // kernel_module_pushes.cpp
void bind_ide_module_handlers(nb::module_ &m);              // ide_module_handlers.cpp
void bind_addin_function_list_handlers(nb::module_ &m);     // addin_function_lists.cpp
void bind_ide_published_function_handlers(nb::module_ &m);  // ide_published_functions.cpp
void bind_module_sync_request_handlers(nb::module_ &m);     // kernel_module_pushes.cpp

// Registers the forgetting of synced hashes when a kernel goes (code_sync.cpp).
void register_code_sync_clean_up();

}  // namespace quastor
