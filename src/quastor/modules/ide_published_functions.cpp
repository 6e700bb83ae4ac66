// The IDE's function publisher sends a workbook's whole list of published
// functions at once; the entries that name a module, a function and a
// spreadsheet name replace the workbook's list, which then goes to the add-in
// and to every IDE.
#include "quastor/core/handler_support.hpp"
#include "quastor/modules/bindings.hpp"
#include "quastor/core/module_values.hpp"
#include "pyutil/args.hpp"
#include "pyutil/message.hpp"
#include "pyutil/text.hpp"
#include "pyutil/values.hpp"
#include "quastor/core/connection_manager.hpp"
#include "quastor/modules/published_functions.hpp"

namespace quastor {

using bridge::Task;
using pyutil::field;

namespace {

// The entries that can be published, as the very objects received and in
// their order; every other entry is logged and left out. Only a map can be
// an entry, so anything else is left out without asking the validator.
nb::list publishable_entries(ConnectionManager &mgr, const nb::list &functions) {
    nb::list kept;
    for (nb::handle entry : functions) {
        nb::object candidate = nb::borrow(entry);
        if (PyDict_CheckExact(entry.ptr()) && _validate_function_entry(mgr, candidate))
            kept.append(candidate);
        else
            log().warning("Skipping invalid function entry: " + pyutil::log_text(entry));
    }
    return kept;
}

}  // namespace

Task<> handle_update_published_functions(nb::object client_id, nb::object message) {
    nb::dict request = checked_message(client_id, message, "handle_update_published_functions");
    nb::object workbook_id = field(request, "workbook_id");
    nb::object functions = field(request, "functions", nb::list());
    if (!pyutil::truth(workbook_id)) {
        log().warning("Received update_published_functions from IDE without workbook_id");
        co_return;
    }
    if (!PyList_CheckExact(functions.ptr())) {
        log().warning("Received update_published_functions with invalid functions type: " +
                      pyutil::str_of(functions.type()));
        co_return;
    }
    ConnectionManager &mgr = manager();
    nb::list kept = publishable_entries(mgr, nb::borrow<nb::list>(functions));
    co_await update_published_functions(mgr, workbook_id, kept);
}

void bind_ide_published_function_handlers(nb::module_ &m) {
    bind_handlers(m, {{"handle_update_published_functions", &handle_update_published_functions}});
}

}  // namespace quastor
