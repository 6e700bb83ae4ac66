// Requests from the broker to a workbook's add-in: the shared time-out and the
// failures that turn into a fallback result. Each feature asks its own
// questions through ask_addin.
#include "quastor/core/addin_requests.hpp"

#include "quastor/core/module_values.hpp"
#include "pyutil/args.hpp"
#include "pyutil/message.hpp"
#include "pyutil/text.hpp"
#include "pyutil/values.hpp"
#include "quastor/core/connection_manager.hpp"
#include "quastor/core/bindings.hpp"

namespace quastor {


namespace {

// Seconds the add-in has to answer a request: the initial value of
// ADDIN_REQUEST_TIMEOUT, and the time-out while it is not a number.
constexpr double kDefaultAddinTimeout = 10.0;

}  // namespace

double addin_request_timeout() {
    PyObject *value = pyutil::lookup(PyModule_GetDict(module().ptr()), "ADDIN_REQUEST_TIMEOUT");
    if (!value || !(PyFloat_Check(value) || PyLong_Check(value)))
        return kDefaultAddinTimeout;
    return pyutil::arg_float(value, "addin_request_timeout", "ADDIN_REQUEST_TIMEOUT");
}

Task<AddinReply> ask_addin(ConnectionManager &mgr, nb::object workbook_id, nb::object request) {
    AddinReply result{nb::none(), {}};
    try {
        result.reply = co_await mgr.send_and_wait_response(
            nb::str("addin"), workbook_id, request, nb::float_(addin_request_timeout()));
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_TimeoutError) && !e.matches(PyExc_ConnectionError))
            throw;
        result.reply = nb::none();
        result.failure = pyutil::log_text(e.value());
    }
    co_return result;
}

void publish_addin_request_timeout(nb::module_ &m) {
    // The time-out of every request to an add-in lives in the module, where
    // it can be changed (read again at each request).
    m.attr("ADDIN_REQUEST_TIMEOUT") = nb::float_(kDefaultAddinTimeout);
}

}  // namespace quastor
