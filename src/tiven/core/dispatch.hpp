// The client's handler table: each message type and the handler method it names.
#pragma once

namespace tiven {

struct HandlerRow {
    const char *type;
    const char *handler;
};

// The 46 rows, in the order in which the table is built.
const HandlerRow *handler_rows_begin();
const HandlerRow *handler_rows_end();

}  // namespace tiven
