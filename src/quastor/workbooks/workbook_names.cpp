// The add-in's notice that its workbook was renamed.
#include <string>

#include "pyutil/args.hpp"
#include "pyutil/message.hpp"
#include "pyutil/text.hpp"
#include "quastor/core/connection_manager.hpp"
#include "quastor/core/handler_support.hpp"
#include "quastor/core/module_values.hpp"
#include "quastor/workbooks/bindings.hpp"

namespace quastor {

using bridge::Task;
using pyutil::log_text;

namespace {

// The three fields read from an add-in's name-change message.
struct NameChange {
    nb::object old_name, new_name, path;
};

NameChange read_name_change(const nb::dict &message) {
    // Only path is given a default here, the empty string.
    return {pyutil::field(message, "old_name"), pyutil::field(message, "new_name"),
            pyutil::field(message, "path", nb::str(""))};
}

nb::dict name_changed_message(nb::handle workbook_id, const NameChange &change) {
    // The notice echoes the add-in's values unchanged, with the sender's client id as workbook_id.
    return pyutil::make_message({{"type", nb::str("workbook_name_changed")},
                                 {"workbook_id", workbook_id},
                                 {"old_name", change.old_name},
                                 {"new_name", change.new_name},
                                 {"path", change.path}});
}

}  // namespace

// The new name becomes the workbook's display name (whatever its value), which
// later workbook lists carry, and every IDE is told at once.
Task<> handle_workbook_name_changed(nb::object client_id, nb::object message) {
    // The message is checked before any field is read; the handler name labels its errors.
    nb::dict msg = checked_message(client_id, message, "handle_workbook_name_changed");
    NameChange change = read_name_change(msg);
    // Set before the notice goes out, so any workbook list built afterwards carries the new name.
    manager().set_display_name(client_id, change.new_name);
    // Checked first, so the log text is built only when info logging is on.
    if (log().enabled(pyutil::INFO))
        log().info("Workbook name changed: " + log_text(change.old_name) + " -> " +
                   log_text(change.new_name) + " (workbook_id: " + log_text(client_id) +
                   ", path: " + log_text(change.path) + ")");
    nb::dict notice = name_changed_message(client_id, change);
    // Goes through send_to_ide, which the manager declares as taking only the message.
    co_await manager().send_to_ide(notice);
}

void bind_workbook_name_handlers(nb::module_ &m) {
    // Exposes the coroutine to Python under its own name.
    bind_handlers(m, {{"handle_workbook_name_changed", &handle_workbook_name_changed}});
}

}  // namespace quastor
