// The client's construction, its attributes as Python sees them, and its
// support for the cyclic garbage collector (the handler table holds bound
// methods of the client itself).
#include "tiven/core/client.hpp"

#include "pyutil/args.hpp"
#include "pyutil/text.hpp"
#include "pyutil/values.hpp"

namespace tiven {

namespace {

nb::str make_url(const nb::str &host, long long port) {
    return pyutil::make_str("ws://" + pyutil::str_of(host) + ":" + std::to_string(port) +
                            "/ws/ide/main_ide");
}

// Backs Python's __init__. Host and port are checked before the C++ object is
// placement-constructed in the instance's storage, so a bad argument leaves nothing half-built.
void construct(nb::pointer_and_handle<Tiven> self, nb::object main_window, nb::handle host,
               nb::handle port) {
    nb::str checked_host = pyutil::arg_str(host, "Tiven", "host");
    long long checked_port = pyutil::arg_int(port, "Tiven", "port");
    new (self.p) Tiven(std::move(main_window), checked_host, checked_port);
    // The table holds the client's own bound methods, so it needs the
    // Python object, which exists from here on.
    self.p->setup_message_handlers(self.h);
}

int client_traverse(PyObject *self, visitproc visit, void *arg) {
    // The instance's heap type is visited first, even before the C++ object exists.
    Py_VISIT(Py_TYPE(self));
    // An instance whose constructor has not finished has no members to visit yet.
    if (!nb::inst_ready(self))
        return 0;
    return nb::inst_ptr<Tiven>(self)->traverse(visit, arg);
}

// Breaks reference cycles by dropping what the client holds; an instance that was never
// constructed is left alone.
int client_clear(PyObject *self) {
    if (nb::inst_ready(self))
        nb::inst_ptr<Tiven>(self)->clear();
    return 0;
}

// Adds garbage-collector slots to the nanobind type, so the collector can see and break the cycle
// through the handler table.
PyType_Slot client_slots[] = {
    {Py_tp_traverse, (void *) client_traverse},
    {Py_tp_clear, (void *) client_clear},
    {0, nullptr},
};

// The attributes the client keeps as any Python value: None is allowed
// (null until the worker sets them), so the setter takes it.
auto any_value() { return nb::for_setter(pyutil::param("value")); }

}  // namespace

// The reconnect delay starts at the base value; url is derived from the host member, which is
// initialised first.
Tiven::Tiven(nb::object main_window_, nb::str host_, long long port_)
    : main_window(std::move(main_window_)),
      host(std::move(host_)),
      port(port_),
      url(make_url(host, port_)),
      reconnect_delay(kBaseReconnectDelay) {}

// Reports every Python object the client owns, including those of the current run, so that cycles
// through them can be collected.
int Tiven::traverse(visitproc visit, void *arg) {
    for (nb::handle h : {nb::handle(main_window), nb::handle(host), nb::handle(url), nb::handle(ws),
                         nb::handle(thread), nb::handle(loop), nb::handle(pending_requests),
                         nb::handle(message_handlers), nb::handle(request_timers_)})
        Py_VISIT(h.ptr());
    // The run state can be absent; its objects are visited only while it exists.
    if (run_) {
        Py_VISIT(run_->loop.ptr());
        Py_VISIT(run_->main_task.ptr());
        for (const Outgoing &item : run_->outbox)
            Py_VISIT(item.payload.ptr());
        for (const nb::object &key : run_->timers_to_arm)
            Py_VISIT(key.ptr());
    }
    return 0;
}

// Sets the object members to None and empties the dicts in place, so the dicts keep their
// identity; host and url are kept.
void Tiven::clear() {
    main_window = nb::none();
    ws = nb::none();
    thread = nb::none();
    loop = nb::none();
    PyDict_Clear(pending_requests.ptr());
    PyDict_Clear(message_handlers.ptr());
    PyDict_Clear(request_timers_.ptr());
    if (run_) {
        run_->loop = nb::none();
        run_->main_task = nb::none();
        run_->outbox.clear();
        run_->timers_to_arm.clear();
    }
}

ClientClass bind_client(nb::module_ &m) {
    // The slots make the class take part in cyclic garbage collection.
    ClientClass cls(m, "Tiven", nb::type_slots(client_slots),
                    "The IDE's WebSocket channel to the broker, kept on a worker thread.");
    // The defaults are localhost and port 8000.
    cls.def("__init__", &construct, pyutil::param("main_window"), pyutil::param("host") = "localhost",
            pyutil::param("port") = 8000);

    cls.def_rw("main_window", &Tiven::main_window, any_value());
    cls.def_rw("host", &Tiven::host);
    cls.def_rw("port", &Tiven::port);
    cls.def_rw("url", &Tiven::url);
    cls.def_rw("ws", &Tiven::ws, any_value());
    // The setter stores Python's truth of the value in the atomic flag, so any object can be
    // assigned.
    cls.def_prop_rw(
        "_running", [](const Tiven &t) { return t.running.load(); },
        [](Tiven &t, nb::handle value) { t.running = pyutil::truth(value); });
    cls.def_rw("_thread", &Tiven::thread, any_value());
    cls.def_rw("_loop", &Tiven::loop, any_value());
    cls.def_rw("_pending_requests", &Tiven::pending_requests);
    cls.def_rw("_reconnect_delay", &Tiven::reconnect_delay);
    cls.def_rw("_max_reconnect_delay", &Tiven::max_reconnect_delay);
    cls.def_rw("_reconnect_attempts", &Tiven::reconnect_attempts);
    cls.def_prop_rw(
        "_connected", [](const Tiven &t) { return t.connected.load(); },
        [](Tiven &t, nb::handle value) { t.connected = pyutil::truth(value); });
    cls.def_rw("MESSAGE_HANDLERS", &Tiven::message_handlers);

    // A read-only view of the same flag that _connected writes.
    cls.def_prop_ro("connected", [](const Tiven &t) { return t.connected.load(); });
    cls.def("is_connected", [](const Tiven &t) { return t.connected.load(); });

    // The remaining methods are bound by their own groups.
    bind_lifecycle(cls);
    bind_sending(cls);
    bind_requests(cls);
    bind_dispatch(cls);
    return cls;
}

}  // namespace tiven
