// Sending from any thread. A send only queues the frame for the worker loop
// and returns; one writer task on that loop writes the queued frames one at
// a time, oldest first, so frames leave in the order the sends were made,
// whichever threads made them.
#include "bridge/coroutine_object.hpp"
#include "pyutil/args.hpp"
#include "pyutil/asyncio.hpp"
#include "pyutil/text.hpp"
#include "tiven/core/client.hpp"
#include "tiven/core/error_text.hpp"
#include "tiven/core/loop_callbacks.hpp"
#include "tiven/core/module_values.hpp"

namespace tiven {

void Tiven::send_message(nb::handle message) {
    nb::dict checked = pyutil::arg_dict(message, "send_message", "message");
    submit(Outgoing{checked, false});
}

void Tiven::send_text_message(nb::handle message, const char *operation) {
    nb::str checked = pyutil::arg_str(message, operation, "message");
    submit(Outgoing{checked, true});
}

void Tiven::submit(Outgoing item) {
    if (!connected.load() || ws.is_none()) {
        log().warning("[Tiven] Cannot send message: not connected");
        return;
    }
    std::shared_ptr<WorkerRun> run = run_;
    if (!run || run->loop.is_none())
        return;
    run->outbox.push_back(std::move(item));
    if (run->writer_running)
        return;  // the running writer takes it after the frames before it
    if (!hand_to_worker(run))
        log().warning("[Tiven] Cannot send message: the connection's worker has ended");
}

// Makes sure a service call is queued on the worker loop. False when the
// loop has closed (the client is stopping): what was handed over is dropped.
bool Tiven::hand_to_worker(const std::shared_ptr<WorkerRun> &run) {
    if (run->service_scheduled)
        return true;
    run->service_scheduled = true;
    try {
        run->loop.attr("call_soon_threadsafe")(service_callback(), nb::find(this), run->id);
        return true;
    } catch (nb::python_error &e) {
        run->service_scheduled = false;
        run->outbox.clear();
        run->timers_to_arm.clear();
        if (log().enabled(pyutil::DEBUG))
            log().debug("[Tiven] Worker loop closed: " + error_text(e));
        return false;
    }
}

// On the worker loop: arms the timers handed over and starts a writer for
// the queued frames unless one is running.
void Tiven::service_worker(uint64_t run_id) {
    std::shared_ptr<WorkerRun> run = run_;
    if (!run || run->id != run_id)
        return;  // queued for a worker that has been replaced since
    run->service_scheduled = false;
    std::vector<nb::object> keys;
    keys.swap(run->timers_to_arm);
    for (const nb::object &key : keys) {
        try {
            arm_request_timer(key, run_id);
        } catch (nb::python_error &e) {
            log().error("[Tiven] Request time-out error: " + error_text(e));
        }
    }
    if (run->outbox.empty() || run->writer_running)
        return;
    run->writer_running = true;
    try {
        pyutil::aio::spawn(bridge::to_python(drain_outbox(nb::find(this), run), "_drain_outbox"));
    } catch (...) {
        run->writer_running = false;
        throw;
    }
}

Task<void> Tiven::drain_outbox(nb::object self, std::shared_ptr<WorkerRun> run) {
    while (!run->outbox.empty()) {
        Outgoing item = std::move(run->outbox.front());
        run->outbox.pop_front();
        if (item.text)
            co_await write_text(self, std::move(item.payload));
        else
            co_await write_message(self, std::move(item.payload));
    }
    // No Python call between the empty test and this line: a send from
    // another thread either queued before the test or finds no writer.
    run->writer_running = false;
}

namespace {

// Writes one text frame on the latest connection; a failure is logged, the
// frame is lost and the sender is not told.
Task<void> write_frame(nb::object socket, nb::object message, bool encode) {
    try {
        nb::object text = encode ? nb::object(pyutil::json_dumps(message)) : message;
        co_await bridge::await_py(socket.attr("send")(text));
    } catch (nb::python_error &e) {
        if (e.matches(PyExc_GeneratorExit) || e.matches(pyutil::aio::cancelled_error()))
            throw;
        log().error("[Tiven] Send error: " + error_text(e));
    }
}

}  // namespace

// In both writers `self` is never read: the coroutine frame holds this reference so
// that the client outlives the coroutine, however long the event loop keeps it.
Task<void> Tiven::write_message([[maybe_unused]] nb::object self, nb::object message) {
    if (ws.is_none())
        co_return;
    co_await write_frame(ws, std::move(message), true);
}

Task<void> Tiven::write_text([[maybe_unused]] nb::object self, nb::object message) {
    if (ws.is_none())
        co_return;
    co_await write_frame(ws, std::move(message), false);
}

void bind_sending(ClientClass &cls) {
    cls.def("send_message", &Tiven::send_message, pyutil::param("message"));
    cls.def(
        "send_text_message", [](Tiven &t, nb::handle message) { t.send_text_message(message, "send_text_message"); },
        pyutil::param("message"));
    cls.def(
        "sendTextMessage", [](Tiven &t, nb::handle message) { t.send_text_message(message, "sendTextMessage"); },
        pyutil::param("message"));
    cls.def(
        "_async_send",
        [](Tiven &t, nb::handle message) {
            nb::dict checked = pyutil::arg_dict(message, "_async_send", "message");
            return bridge::to_python(t.write_message(nb::find(&t), checked), "_async_send");
        },
        pyutil::param("message"));
    cls.def(
        "_async_send_text",
        [](Tiven &t, nb::handle message) {
            nb::str checked = pyutil::arg_str(message, "_async_send_text", "message");
            return bridge::to_python(t.write_text(nb::find(&t), checked), "_async_send_text");
        },
        pyutil::param("message"));
}

}  // namespace tiven
