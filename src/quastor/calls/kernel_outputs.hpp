// The relay of the kernel's outputs to the workbook's add-in and every IDE,
// which other handlers of the kernel's reports fall back to.
#pragma once

#include <nanobind/nanobind.h>

#include "bridge/task.hpp"

namespace quastor {

namespace nb = nanobind;
class ConnectionManager;

// `handle_kernel_transfert`: the message to the workbook's add-in and to
// every IDE. The add-in's send is issued first and waited for, which paces
// the kernel by its add-in; the IDEs get it posted, at their own pace, even
// when the add-in's send fails.
bridge::Task<> handle_kernel_transfer(nb::object client_id, nb::object message);

// The add-in's part of a relay, issued: `waiting` is None once written (or
// when the workbook has no add-in), else the future of the write; `error` is
// set when the send failed at issue.
struct AddinSend {
    nb::object waiting;
    nb::object error;
};
AddinSend issue_to_addin(ConnectionManager &mgr, nb::handle workbook_id, nb::handle message);

// The rest of a relay: posts `message` to every IDE, waits for the add-in's
// write, and raises the add-in's failure, if any.
bridge::Task<> finish_relay(nb::object message, nb::object waiting, nb::object error);

}  // namespace quastor
