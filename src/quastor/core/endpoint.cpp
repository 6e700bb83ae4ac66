// The WebSocket endpoint: validates and registers a peer, starts its
// connect-time work, greets it, dispatches each of its messages in a task of
// its own (reading no further ahead than read_pacing.hpp allows), and cleans
// up when the connection ends, however it ends.
#include "quastor/core/dispatch.hpp"

#include <memory>

#include "bridge/coroutine_object.hpp"
#include "bridge/eager_start.hpp"
#include "bridge/python_errors.hpp"
#include "quastor/core/peer_events.hpp"
#include "quastor/core/read_pacing.hpp"
#include "quastor/core/request_ids.hpp"
#include "quastor/core/validation.hpp"
#include "quastor/core/module_values.hpp"
#include "pyutil/args.hpp"
#include "pyutil/asyncio.hpp"
#include "pyutil/text.hpp"
#include "pyutil/values.hpp"
#include "quastor/core/connection_manager.hpp"

namespace quastor {

namespace {

// The tasks of one connection; each leaves the set when it ends.
struct ConnectionTasks {
    nb::set tasks;
    nb::object discard = tasks.attr("discard");

    ConnectionTasks() = default;
    explicit ConnectionTasks(nb::set shared) : tasks(std::move(shared)) {}

    void start(nb::handle coroutine) { keep(bridge::start_task_eagerly(coroutine)); }
    void start(const std::shared_ptr<HandlingSlot> &slot, nb::handle coroutine) {
        keep(start_with_slot(slot, coroutine));
    }
    void keep(nb::object task) {
        if (task.is_none())
            return;  // finished without suspending
        tasks.add(task);
        task.attr("add_done_callback")(discard);
    }
    void cancel_all() {
        nb::list snapshot(tasks);
        for (nb::handle task : snapshot)
            task.attr("cancel")();
    }
};

Task<> close_refused(nb::object websocket, int code, std::string reason) {
    co_await bridge::await_py(
        websocket.attr("close")(nb::arg("code") = code, nb::arg("reason") = nb::str(reason.c_str())));
}

nb::dict query_parameters(nb::handle websocket) {
    nb::dict args;
    nb::object query = websocket.attr("query_params");
    for (nb::handle key : query.attr("keys")())
        args[key] = query[key];
    return args;
}

// Why a received ASGI event carries no usable message, or "" when `parsed`
// holds a JSON object.
std::string parse_frame(nb::handle event, nb::object &parsed) {
    PyObject *text = pyutil::lookup(event, "text");
    if (!text || text == Py_None)
        return "a binary frame";
    try {
        parsed = pyutil::json_loads(text);
    } catch (nb::python_error &e) {
        // A frame nested deeper than the JSON reader's recursion limit is as
        // unusable as one that is not JSON: drop it, keep the connection.
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_RecursionError))
            throw;
        return "a frame that is not JSON";
    }
    if (!PyDict_CheckExact(parsed.ptr()))
        return "a JSON value that is not an object";
    return "";
}

bool is_disconnect_event(nb::handle event) {
    PyObject *type = pyutil::lookup(event, "type");
    return type && PyUnicode_Check(type) && pyutil::utf8(type) == "websocket.disconnect";
}

// Ends a message's hold on its connection's reading when its handling ends.
struct SlotEnd {
    std::shared_ptr<HandlingSlot> slot;
    ~SlotEnd() { slot->end(); }
};

// Handles one received message. A handler whose send found its peer gone (or
// dropped) ends here quietly: the connection's end is logged on its own.
Task<> handle_received(std::shared_ptr<HandlingSlot> slot, nb::object handle, nb::object client_type,
                       nb::object client_id, nb::object message) {
    SlotEnd ending{std::move(slot)};
    std::string gone;
    try {
        if (is_own_handle_message(handle))
            co_await handle_message(client_type, client_id, message);
        else
            co_await bridge::await_py(handle(client_type, client_id, message));
    } catch (nb::python_error &e) {
        if (!is_disconnect(e.value()))
            throw;
        if (log().enabled(pyutil::DEBUG))
            gone = pyutil::log_text(e.value());
    }
    if (!gone.empty())
        log().debug("[BusinessLayer] A message of " + pyutil::str_of(client_type) + "/" +
                    pyutil::log_text(client_id) + " was left unfinished: a peer it sent to is gone (" + gone + ")");
}

// Read even when the connection's limit of messages being handled is
// reached: replies to the broker's own requests (a handler holding the limit
// may be waiting on one) and chunk pieces, which may carry such a reply and
// are read one at a time past the limit.
std::size_t allowance_at_limit(ConnectionManager &mgr, nb::handle client_type, nb::handle client_id,
                               const nb::dict &message) {
    constexpr std::size_t kUnlimited = (std::size_t) 1 << 40;
    PyObject *type = pyutil::lookup(message, "type");
    if (type && PyUnicode_CheckExact(type) && pyutil::utf8(type) == "chunk")
        return 1;
    try {
        return answers_pending_request(mgr, client_type, client_id, message) ? kUnlimited : 0;
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception))
            throw;
        return 0;  // the dispatcher reports what is wrong with it
    }
}

// Receives until the peer leaves; returns normally on a disconnect event.
// Started as a task of its own, so that dropping a peer that stopped reading
// can end it (see core/peer_sends.hpp); `task_set` is the connection's.
Task<> receive_messages(nb::object websocket, nb::object client_type, nb::object client_id,
                        nb::set task_set) {
    ConnectionTasks tasks(std::move(task_set));
    ReadGate gate;
    ConnectionManager &mgr = manager();
    nb::object receive = websocket.attr("receive");
    nb::object handle = module_value("handle_message");
    for (;;) {
        nb::object event = co_await bridge::await_py(receive());
        if (is_disconnect_event(event))
            co_return;
        nb::object parsed;
        std::string problem = parse_frame(event, parsed);
        if (!problem.empty()) {
            log().warning("Dropped " + problem + " from " + pyutil::str_of(client_type) + "/" +
                          pyutil::log_text(client_id));
            continue;
        }
        nb::dict message = nb::borrow<nb::dict>(parsed);
        if (!gate.may_read()) {
            std::size_t allowance = allowance_at_limit(mgr, client_type, client_id, message);
            co_await gate.wait_for_turn(allowance);
        }
        std::shared_ptr<HandlingSlot> slot = gate.open_slot(websocket);
        tasks.start(slot, bridge::to_python(handle_received(slot, handle, client_type, client_id, message),
                                            "handle_received"));
    }
}

// True when another, newer connection is registered under the pair. (After
// a kernel's kill and restart the pair may hold nothing until the new kernel
// connects: the old connection's end is then still announced.)
bool replaced_by_newer_connection(ConnectionManager &mgr, nb::handle client_type,
                                  nb::handle client_id, nb::handle websocket) {
    nb::object current = mgr.get_connection(nb::borrow(client_type), nb::borrow(client_id));
    return !current.is_none() && current.ptr() != websocket.ptr();
}

}  // namespace

Task<> websocket_endpoint(nb::object websocket, nb::object client_type, nb::object client_id) {
    pyutil::arg_str(client_type, "websocket_endpoint", "client_type");
    pyutil::arg_str(client_id, "websocket_endpoint", "client_id");

    if (!is_client_type(client_type)) {
        co_await close_refused(websocket, 4001, "Invalid client type");
        co_return;
    }
    auto [valid, error] = check_client_id(client_id);
    if (!valid) {
        co_await close_refused(websocket, 4002, "Invalid client ID: " + error);
        co_return;
    }

    nb::dict connection_args = query_parameters(websocket);
    nb::object name = connection_args.contains("name") ? nb::object(connection_args["name"])
                                                      : nb::object(nb::str(""));
    ConnectionManager &mgr = manager();
    co_await mgr.connect(client_type, client_id, websocket, name, connection_args);
    mgr.peer_sends.watch(websocket, nb::none());
    log().info("Client connected: " + pyutil::str_of(client_type) + "/" +
               pyutil::str_of(client_id) + " (name: " + pyutil::log_text(name) + ")");

    ConnectionTasks tasks;
    std::string_view type_text = pyutil::utf8(client_type);
    if (const char *operation = connect_work_name(type_text)) {
        nb::object start = nb::getattr(module(), operation, nb::none());
        if (!start.is_none())
            tasks.start(start(websocket, client_type, client_id));
    }

    bool greeted = false;
    std::exception_ptr failure;
    try {
        nb::dict ping;
        ping["type"] = "ping";
        co_await mgr.peer_sends.send(websocket, ping);
        greeted = true;
        nb::object receiving = pyutil::aio::create_task(bridge::to_python(
            receive_messages(websocket, client_type, client_id, tasks.tasks), "receive_messages"));
        mgr.peer_sends.watch(websocket, receiving);
        co_await bridge::await_py(receiving);
    } catch (nb::python_error &e) {
        // A dropped peer's receiving is cancelled: its connection ends here
        // like any other.
        bool dropped = e.matches(pyutil::aio::cancelled_error()) && mgr.peer_sends.is_dropped(websocket);
        nb::object disconnect_type = module_value("WebSocketDisconnect");
        if (!dropped && !e.matches(disconnect_type))
            failure = std::current_exception();
    } catch (...) {
        failure = std::current_exception();
    }

    // Clean-up runs at the end of every registered connection. A newer
    // connection under the same pair keeps its entry, its kernel and its
    // peers' view of it: then nothing is unregistered or announced. What
    // each feature does when a peer leaves is registered with the peer
    // events (core/peer_events.hpp).
    tasks.cancel_all();
    nb::object closing = mgr.peer_sends.forget(websocket);
    log().info("Client disconnected: " + pyutil::str_of(client_type) + "/" +
               pyutil::str_of(client_id));
    run_connection_end_steps(mgr, type_text, client_id);
    if (!replaced_by_newer_connection(mgr, client_type, client_id, websocket)) {
        mgr.disconnect(client_type, client_id);
        co_await run_leave_work(std::string(type_text), client_id, greeted);
    }
    // A dropped peer's close frame goes out only while its connection lasts,
    // and the host ends it when this returns. The close is bounded.
    if (!closing.is_none())
        co_await bridge::await_py(closing);
    if (failure)
        std::rethrow_exception(failure);
}

}  // namespace quastor
