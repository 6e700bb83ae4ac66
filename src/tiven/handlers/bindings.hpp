// Binding hooks of the window handlers, one per group of message types; the
// module's set-up calls them on the client class.
#pragma once

#include "tiven/core/client.hpp"

namespace tiven::handlers {

void bind_workbook_handlers(ClientClass &cls);
void bind_package_handlers(ClientClass &cls);
void bind_console_handlers(ClientClass &cls);
void bind_editor_event_handlers(ClientClass &cls);
void bind_debug_settings_handlers(ClientClass &cls);

}  // namespace tiven::handlers
