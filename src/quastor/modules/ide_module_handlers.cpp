// The IDE's requests on a workbook's modules, and its two requests to run code
// in the workbook's kernel. The workbook (through its add-in) holds the stored
// copy of every module: a save or delete goes there first, then into the
// module cache, then to the kernel, and only then is the IDE told. A live
// edit reaches the cache and the kernel at once while the workbook's copy is
// saved in the background. Reads come from the cache; the workbook is asked
// only for a module the cache lacks. Every answer goes to every IDE.
#include <string>

#include "quastor/core/validation.hpp"
#include "quastor/core/handler_support.hpp"
#include "quastor/modules/live_edit_saves.hpp"
#include "quastor/modules/bindings.hpp"
#include "quastor/core/module_values.hpp"
#include "pyutil/args.hpp"
#include "pyutil/message.hpp"
#include "pyutil/text.hpp"
#include "quastor/core/connection_manager.hpp"
#include "quastor/modules/code_sync.hpp"
#include "quastor/modules/module_cache.hpp"

namespace quastor {

using bridge::Task;
using pyutil::field;
using pyutil::truthy_field;

namespace {

// True when every named field is set (present and true by Python truth);
// otherwise logs `warning` and the request is dropped.
bool has_fields(const nb::dict &message, std::initializer_list<const char *> keys, const char *warning) {
    for (const char *key : keys) {
        if (!truthy_field(message, key)) {
            log().warning(warning);
            return false;
        }
    }
    return true;
}

Task<> send_to_kernel(nb::object workbook_id, nb::object message) {
    co_await manager().send_message(nb::str("kernel"), std::move(workbook_id), std::move(message));
}

// True when `name` is a valid dotted name; otherwise logs why, as
// "Invalid <kind> name '<name>': <problem>", and the request is dropped.
bool is_valid_name(nb::handle name, const char *kind) {
    auto [valid, error] = check_python_identifier(pyutil::arg_str(name, "validate_python_identifier", "name"));
    if (!valid)
        log().warning(std::string("Invalid ") + kind + " name '" + pyutil::log_text(name) + "': " + error);
    return valid;
}

// Tells every IDE about one module, with the keys in this order: "type",
// "workbook_id", "module_name", then `key` (the outcome or the code).
Task<> tell_ides_about_module(const char *type, nb::object workbook_id, nb::object module_name,
                              const char *key, nb::object value) {
    nb::dict answer = pyutil::make_message({{"type", nb::str(type)},
                                            {"workbook_id", workbook_id},
                                            {"module_name", module_name},
                                            {key, value}});
    co_await manager().send_to_ide(answer);
}

// Reads "workbook_id", "module_name" and "code" (default "") of a module write,
// refusing values that are not text before anything is stored or sent.
struct ModuleWrite {
    nb::object workbook_id, module_name, code;
};

ModuleWrite read_module_write(const nb::dict &message) {
    ModuleWrite write{field(message, "workbook_id"), field(message, "module_name"),
                      field(message, "code", nb::str(""))};
    pyutil::arg_str(write.workbook_id, "save_module_to_addin", "workbook_id");
    pyutil::arg_str(write.module_name, "save_module_to_addin", "module_name");
    pyutil::arg_str(write.code, "save_module_to_addin", "code");
    return write;
}

}  // namespace

Task<> handle_ide_execution_request(nb::object client_id, nb::object message) {
    nb::dict request = checked_message(client_id, message, "handle_ide_execution_request");
    if (!has_fields(request, {"workbook_id"}, "Received execution_request from IDE without workbook_id"))
        co_return;
    co_await send_to_kernel(field(request, "workbook_id"), request);
}

Task<> handle_run_module(nb::object client_id, nb::object message) {
    nb::dict request = checked_message(client_id, message, "handle_run_module");
    if (!has_fields(request, {"workbook_id"}, "Received run_module from IDE without workbook_id") ||
        !has_fields(request, {"module_name"}, "Received run_module from IDE without module_name") ||
        !has_fields(request, {"function_name"}, "Received run_module from IDE without function_name"))
        co_return;
    nb::object workbook_id = field(request, "workbook_id");
    nb::object module_name = field(request, "module_name");
    nb::object function_name = field(request, "function_name");
    if (!is_valid_name(module_name, "module") || !is_valid_name(function_name, "function"))
        co_return;
    if (log().enabled(pyutil::INFO))
        log().info("[BusinessLayer] Routing run_module to kernel: " + pyutil::log_text(module_name) + "." +
                   pyutil::log_text(function_name) + " (workbook_id=" + pyutil::log_text(workbook_id) + ")");
    co_await send_to_kernel(workbook_id, request);
}

Task<> handle_update_module(nb::object client_id, nb::object message) {
    nb::dict request = checked_message(client_id, message, "handle_update_module");
    if (!has_fields(request, {"workbook_id", "module_name"},
                    "Received update_module from IDE without workbook_id or module_name"))
        co_return;
    ModuleWrite write = read_module_write(request);
    // The workbook's copy is saved on its own; the kernel does not wait for it.
    save_live_edit_in_background(write.workbook_id, write.module_name, write.code);
    save_module(manager(), write.workbook_id, write.module_name, write.code);
    co_await send_to_kernel(write.workbook_id, request);
}

Task<> handle_save_module(nb::object client_id, nb::object message) {
    nb::dict request = checked_message(client_id, message, "handle_save_module");
    if (!has_fields(request, {"workbook_id", "module_name"},
                    "Received save_module from IDE without workbook_id or module_name"))
        co_return;
    ModuleWrite write = read_module_write(request);
    ConnectionManager &mgr = manager();
    nb::object success = co_await save_module_to_addin(mgr, write.workbook_id, write.module_name, write.code);
    save_module(mgr, write.workbook_id, write.module_name, write.code);
    note_ide_module_write(write.workbook_id, write.module_name, write.code);
    request["type"] = "update_module";
    co_await send_to_kernel(write.workbook_id, request);
    co_await tell_ides_about_module("module_saved", write.workbook_id, write.module_name, "success", success);
}

Task<> handle_delete_module(nb::object client_id, nb::object message) {
    nb::dict request = checked_message(client_id, message, "handle_delete_module");
    if (!has_fields(request, {"workbook_id", "module_name"},
                    "Received delete_module from IDE without workbook_id or module_name"))
        co_return;
    nb::object workbook_id = field(request, "workbook_id");
    nb::object module_name = field(request, "module_name");
    ConnectionManager &mgr = manager();
    nb::object success = co_await delete_module_from_addin(mgr, workbook_id, module_name);
    delete_module(mgr, workbook_id, module_name);
    note_ide_module_write(workbook_id, module_name, nb::none());
    nb::dict removal = pyutil::make_message({{"type", nb::str("delete_module")},
                                             {"workbook_id", workbook_id},
                                             {"module_name", module_name}});
    co_await send_to_kernel(workbook_id, removal);
    // A module stored again under this name must reach the kernel again.
    forget_synced_module(mgr, workbook_id, module_name);
    co_await tell_ides_about_module("module_deleted", workbook_id, module_name, "success", success);
}

Task<> handle_list_modules(nb::object client_id, nb::object message) {
    nb::dict request = checked_message(client_id, message, "handle_list_modules");
    if (!has_fields(request, {"workbook_id"}, "Received list_modules from IDE without workbook_id"))
        co_return;
    nb::object workbook_id = field(request, "workbook_id");
    nb::object modules = list_modules(manager(), workbook_id);
    nb::object names = nb::steal(PySequence_List(modules.ptr()));
    if (!names.is_valid())
        throw nb::python_error();
    nb::dict answer = pyutil::make_message(
        {{"type", nb::str("module_list")}, {"workbook_id", workbook_id}, {"modules", names}});
    co_await manager().send_to_ide(answer);
}

Task<> handle_get_module(nb::object client_id, nb::object message) {
    nb::dict request = checked_message(client_id, message, "handle_get_module");
    if (!has_fields(request, {"workbook_id", "module_name"},
                    "Received get_module from IDE without workbook_id or module_name"))
        co_return;
    nb::object workbook_id = field(request, "workbook_id");
    nb::object module_name = field(request, "module_name");
    ConnectionManager &mgr = manager();
    nb::object code = get_module(mgr, workbook_id, module_name);
    if (code.is_none())  // an empty text is a module found
        code = co_await load_module_from_addin(mgr, workbook_id, module_name);
    co_await tell_ides_about_module("module_content", workbook_id, module_name, "code", code);
}

Task<> handle_get_all_modules(nb::object client_id, nb::object message) {
    nb::dict request = checked_message(client_id, message, "handle_get_all_modules");
    if (!has_fields(request, {"workbook_id"}, "Received get_all_modules from IDE without workbook_id"))
        co_return;
    nb::object workbook_id = field(request, "workbook_id");
    // A copy: the answer shows the cache as it is now, whatever changes while it is sent.
    nb::object modules = nb::steal(PyDict_Copy(list_modules(manager(), workbook_id).ptr()));
    if (!modules.is_valid())
        throw nb::python_error();
    nb::dict answer = pyutil::make_message(
        {{"type", nb::str("all_modules")}, {"workbook_id", workbook_id}, {"modules", modules}});
    co_await manager().send_to_ide(answer);
}

void bind_ide_module_handlers(nb::module_ &m) {
    bind_handlers(m, {{"handle_ide_execution_request", &handle_ide_execution_request},
                      {"handle_run_module", &handle_run_module},
                      {"handle_update_module", &handle_update_module},
                      {"handle_save_module", &handle_save_module},
                      {"handle_delete_module", &handle_delete_module},
                      {"handle_list_modules", &handle_list_modules},
                      {"handle_get_module", &handle_get_module},
                      {"handle_get_all_modules", &handle_get_all_modules}});
}

}  // namespace quastor
