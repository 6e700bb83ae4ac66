// Connection registry and sending: the live socket of every peer by client
// type and client id, the connection records, and the sends built on them.
#include "quastor/core/connection_manager.hpp"

#include "bridge/python_errors.hpp"
#include "quastor/core/module_values.hpp"
#include "quastor/core/peer_events.hpp"
#include "pyutil/args.hpp"
#include "pyutil/asyncio.hpp"
#include "pyutil/text.hpp"
#include "pyutil/values.hpp"

namespace quastor {

using pyutil::arg_dict;
using pyutil::arg_str;

namespace {

}  // namespace

Task<> ConnectionManager::connect(nb::object client_type, nb::object client_id,
                                  nb::object websocket, nb::object name,
                                  nb::object connection_args) {
    arg_str(client_type, "connect", "client_type");
    arg_str(client_id, "connect", "client_id");
    pyutil::arg_optional_str(name, "connect", "name");
    pyutil::arg_optional_dict(connection_args, "connect", "connection_args");

    co_await bridge::await_py(websocket.attr("accept")());

    PyObject *inner = pyutil::lookup(active_connections, client_type);
    if (!inner) {
        active_connections[client_type] = nb::dict();
        inner = pyutil::lookup(active_connections, client_type);
    }
    if (PyDict_SetItem(inner, client_id.ptr(), websocket.ptr()) < 0)
        throw nb::python_error();
    if (!name.is_none() && pyutil::truth(name))
        client_names[client_id] = name;
    if (!connection_args.is_none() && PyDict_Size(connection_args.ptr()) > 0)
        client_args[client_id] = connection_args;
}

bool ConnectionManager::has_any_connection(nb::handle client_id) const {
    for (auto [type, connections] : active_connections) {
        if (PyDict_Check(connections.ptr()) && pyutil::lookup(connections, client_id))
            return true;
    }
    return false;
}

void ConnectionManager::set_display_name(nb::handle client_id, nb::handle name) {
    client_names[client_id] = name;
}

void ConnectionManager::forget_connection(nb::handle client_type, nb::handle client_id) {
    PyObject *inner = pyutil::lookup(active_connections, client_type);
    if (inner && PyDict_Check(inner))
        pyutil::remove_if_present(inner, client_id);
}

void ConnectionManager::disconnect(nb::object client_type, nb::object client_id) {
    arg_str(client_type, "disconnect", "client_type");
    arg_str(client_id, "disconnect", "client_id");

    if (PyObject *inner = pyutil::lookup(active_connections, client_type))
        pyutil::remove_if_present(inner, client_id);
    // A workbook's add-in and kernel share the client id and so one connection
    // record: it is forgotten only when the last connection under the id leaves.
    if (!has_any_connection(client_id)) {
        pyutil::remove_if_present(client_names, client_id);
        pyutil::remove_if_present(client_args, client_id);
        forget_chunk_buffers(client_id);
    }
    // What the features forget with the peer (a kernel's COM event state).
    run_disconnect_steps(*this, pyutil::utf8(client_type), client_id);
}

nb::object ConnectionManager::get_connection(nb::object client_type, nb::object client_id) {
    arg_str(client_type, "get_connection", "client_type");
    arg_str(client_id, "get_connection", "client_id");
    PyObject *inner = pyutil::lookup(active_connections, client_type);
    if (!inner || !PyDict_Check(inner))
        return nb::none();
    PyObject *socket = pyutil::lookup(inner, client_id);
    if (!socket)
        return nb::none();
    return nb::borrow(socket);
}

Task<> ConnectionManager::send_message(nb::object client_type, nb::object client_id,
                                       nb::object message) {
    arg_dict(message, "send_message", "message");
    nb::object socket = get_connection(std::move(client_type), std::move(client_id));
    if (socket.is_none())
        co_return;
    co_await peer_sends.send(socket, message);
}

Task<> ConnectionManager::send_to_ide(nb::object message) {
    arg_dict(message, "send_to_ide", "message");
    co_await broadcast(nb::str("ide"), std::move(message));
}

Task<> ConnectionManager::send_to_addin(nb::object workbook_id, nb::object message) {
    arg_str(workbook_id, "send_to_addin", "workbook_id");
    arg_dict(message, "send_to_addin", "message");
    co_await send_message(nb::str("addin"), std::move(workbook_id), std::move(message));
}

Task<> ConnectionManager::send_to_kernel(nb::object workbook_id, nb::object message) {
    arg_str(workbook_id, "send_to_kernel", "workbook_id");
    arg_dict(message, "send_to_kernel", "message");
    co_await send_message(nb::str("kernel"), std::move(workbook_id), std::move(message));
}

Task<> ConnectionManager::broadcast(nb::object client_type, nb::object message) {
    arg_str(client_type, "broadcast", "client_type");
    arg_dict(message, "broadcast", "message");
    post_to_all(*this, client_type, message);
    co_return;
}

void post_to_all(ConnectionManager &mgr, nb::handle client_type, nb::handle message) {
    PyObject *inner = pyutil::lookup(mgr.active_connections, client_type);
    if (!inner || !PyDict_Check(inner) || PyDict_Size(inner) == 0)
        return;
    // A limit that is no number fails the whole broadcast before anything goes.
    PeerSends::check_limits();
    // The receivers are fixed now. Each gets the message in its own queue, at
    // its own pace: nobody waits on a slow one, and a failing one keeps the
    // message from no other.
    PyObject *values = PyDict_Values(inner);
    if (!values)
        throw nb::python_error();
    nb::list sockets = nb::steal<nb::list>(values);
    for (nb::handle socket : sockets) {
        try {
            mgr.peer_sends.post(socket, message);
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception))
                throw;
            if (log().enabled(pyutil::DEBUG))
                log().debug("[BusinessLayer] A broadcast to " + pyutil::str_of(client_type) +
                            " peers was not sent to one of them: " + pyutil::log_text(e.value()));
        }
    }
}

}  // namespace quastor
